// Plugin::Exception, the library's one exception type.
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <exception>
#include <string>

namespace Plugin {

/// The library's one exception type: a complete English message, nothing else.
class PLUGINLOADER_EXPORT Exception : public std::exception {
public:
    explicit Exception(const std::string& message);
    ~Exception() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

} // namespace Plugin
