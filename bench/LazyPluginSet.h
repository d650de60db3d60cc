// Plugin sets with groups for lazy loading, written as copies of the noted template plugin
// (tests/plugins/NotedTemplate.cpp), each copy with its own texts in its note and registration.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

/// One plugin of a generated set, as it registers under the key "lazy".
struct GroupedPlugin {
    std::string name;
    std::string group;
    std::string provides;
    std::string requires_;
};

/// `count` plugins in groups of `groupSize` consecutive plugins ("group000", ...): each
/// provides one or two features of its own and requires zero to three features of plugins
/// before it, each one of its own group with probability `within` (when its group has one
/// before it), else of any plugin before it. The same for a given seed.
inline std::vector<GroupedPlugin> generateGroupedPlugins(std::uint32_t count,
                                                         std::uint32_t groupSize, double within,
                                                         std::uint64_t seed = 1) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> share(0, 1);
    std::vector<GroupedPlugin> plugins(count);
    std::vector<std::uint32_t> featureOwner;
    std::vector<std::uint32_t> groupFirstFeature;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t group = i / groupSize;
        if (group == groupFirstFeature.size())
            groupFirstFeature.push_back(static_cast<std::uint32_t>(featureOwner.size()));
        GroupedPlugin& plugin = plugins[i];
        std::string number = std::to_string(i);
        plugin.name = "plugin" + std::string(10 - number.size(), '0') + number;
        number = std::to_string(group);
        plugin.group = "group" + std::string(3 - number.size(), '0') + number;
        const std::uint32_t all = static_cast<std::uint32_t>(featureOwner.size());
        const std::uint32_t own = all - groupFirstFeature[group];
        std::vector<std::uint32_t> required;
        const std::uint32_t wanted = std::min<std::uint32_t>(random() % 4, all);
        while (required.size() < wanted) {
            const std::uint32_t feature = own > 0 && share(random) < within
                                              ? groupFirstFeature[group] + random() % own
                                              : static_cast<std::uint32_t>(random() % all);
            if (std::find(required.begin(), required.end(), feature) != required.end())
                continue;
            required.push_back(feature);
            plugin.requires_ += (plugin.requires_.empty() ? "f" : " f") + std::to_string(feature);
        }
        const std::uint32_t provided = 1 + random() % 2;
        for (std::uint32_t k = 0; k < provided; ++k) {
            plugin.provides += (k ? " f" : "f") + std::to_string(featureOwner.size());
            featureOwner.push_back(i);
        }
    }
    return plugins;
}

/// Writes one copy of the noted template plugin at `templatePath` into the existing directory
/// `dir` for each plugin, as lib<name>.so. Throws std::runtime_error when the template cannot
/// be read, lacks a placeholder, or a text does not fit.
inline void writeNotedPlugins(const std::string& templatePath, const std::string& dir,
                              const std::vector<GroupedPlugin>& plugins) {
    std::ifstream in(templatePath, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
        throw std::runtime_error("cannot read " + templatePath);
    struct Field {
        std::string placeholder;
        bool padded; ///< features may be padded with blanks; names and groups must fit exactly
        std::vector<std::string::size_type> at;
    };
    Field fields[] = {
        {"@NOTED-NAME-16@@", false, {}},
        {"@GROUP8@", false, {}},
        {"@NOTED-PROVIDES-64" + std::string(46, '@'), true, {}},
        {"@NOTED-REQUIRES-160" + std::string(141, '@'), true, {}},
    };
    for (Field& field : fields) {
        for (auto at = image.find(field.placeholder); at != std::string::npos;
             at = image.find(field.placeholder, at + 1))
            field.at.push_back(at);
        if (field.at.empty())
            throw std::runtime_error(templatePath + " has no placeholder " + field.placeholder);
    }
    for (const GroupedPlugin& plugin : plugins) {
        std::string copy = image;
        const std::string* texts[] = {&plugin.name, &plugin.group, &plugin.provides,
                                      &plugin.requires_};
        for (int f = 0; f < 4; ++f) {
            const Field& field = fields[f];
            const std::string& text = *texts[f];
            if (text.size() > field.placeholder.size() ||
                (!field.padded && text.size() != field.placeholder.size()))
                throw std::runtime_error("the text \"" + text + "\" does not fit its placeholder");
            const std::string value =
                text + std::string(field.placeholder.size() - text.size(), ' ');
            for (auto at : field.at)
                copy.replace(at, value.size(), value);
        }
        std::ofstream out(dir + "/lib" + plugin.name + ".so", std::ios::binary | std::ios::trunc);
        out << copy;
        if (!out.flush())
            throw std::runtime_error("cannot write into " + dir);
    }
}
