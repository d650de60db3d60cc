// A library of one function of each shape the loader's version script tells apart, every one of
// default visibility and built with that script, so that VersionScriptTest reads the version
// node each gets.
namespace Plugin {
struct Info { // four letters beginning with I, as Impl does
    static void f();
};
void Info::f() {}
struct Node {
    static void f();
};
void Node::f() {}
namespace Impl {
struct Lazyloader { // ten letters beginning with L, as LoaderImpl does
    static void f();
};
void Lazyloader::f() {}
struct Sorter123456 { // twelve letters beginning with S, as SorterLoader does
    static void f();
};
void Sorter123456::f() {}
struct Other {
    static void f();
};
void Other::f() {}
struct SorterLoader {
    SorterLoader();      // a member the script names
    static void added(); // one it does not
};
SorterLoader::SorterLoader() {}
void SorterLoader::added() {}
} // namespace Impl
} // namespace Plugin

namespace Elsewhere {
void f() {}
} // namespace Elsewhere
