// An executable that a needed name of a scenario resolves to.
int main() {
    return 0;
}
