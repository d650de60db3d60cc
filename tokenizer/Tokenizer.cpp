// Splitting and joining of word sets.
#include <tokenizer/Tokenizer.h>

namespace Orto {

Tokenizer::Tokenizer(const std::string& text, const std::string& separators) {
    // A byte table keeps splitting linear however many separators there are.
    bool isSeparator[256] = {};
    for (unsigned char c : separators)
        isSeparator[c] = true;

    std::string::size_type start = 0;
    const std::string::size_type size = text.size();
    for (std::string::size_type i = 0; i <= size; ++i) {
        if (i == size || isSeparator[static_cast<unsigned char>(text[i])]) {
            if (i > start)
                emplace_hint(end(), text, start, i - start);
            start = i + 1;
        }
    }
}

std::string Tokenizer::string() const {
    std::string joined;
    for (const std::string& token : *this) {
        joined += token;
        joined += ' ';
    }
    return joined;
}

std::ostream& operator<<(std::ostream& out, const Tokenizer& tokenizer) {
    return out << tokenizer.string();
}

} // namespace Orto
