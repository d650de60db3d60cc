// A stream buffer for the dump tests that records the text and marks every flush with "|".
#pragma once

#include <sstream>
#include <string>

/// Collects what is written and appends "|" at each flush, so a test sees both the exact text
/// and where the stream was flushed.
class FlushMarkingBuffer : public std::stringbuf {
protected:
    int sync() override {
        sputc('|');
        return 0;
    }
};

/// An output stream over a FlushMarkingBuffer.
class FlushMarkingStream : public std::ostream {
public:
    FlushMarkingStream() : std::ostream(&buffer_) {}
    std::string text() const { return buffer_.str(); }

private:
    FlushMarkingBuffer buffer_;
};
