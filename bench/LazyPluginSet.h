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
/// `dir` for each plugin, as lib<name>.so: the template's note, found by its placeholders,
/// becomes a note of the plugin's own texts, followed by a note of another type that fills the
/// rest of its bytes, which the reader passes over. Throws std::runtime_error when the template
/// cannot be read or has no such note, or the texts do not fit.
inline void writeNotedPlugins(const std::string& templatePath, const std::string& dir,
                              const std::vector<GroupedPlugin>& plugins) {
    std::ifstream in(templatePath, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
        throw std::runtime_error("cannot read " + templatePath);
    auto number = [](std::uint32_t value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
        return bytes;
    };
    const std::string owner("PluginLoader\0\0\0\0", 16);
    const std::string placeholder = "@NOTED-NAME-16@@";
    // The note whose record holds the name placeholder: its header lies before the owner.
    std::string::size_type note = std::string::npos;
    std::uint32_t descsz = 0;
    for (auto at = image.find(owner); at != std::string::npos; at = image.find(owner, at + 1)) {
        if (at < 12)
            continue;
        const auto size = static_cast<std::uint32_t>(static_cast<unsigned char>(image[at - 8])) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(image[at - 7]))
                              << 8;
        const auto name = image.find(placeholder, at);
        if (name != std::string::npos && name < at + 16 + size) {
            note = at - 12;
            descsz = size;
            break;
        }
    }
    if (note == std::string::npos)
        throw std::runtime_error(templatePath + " has no note with the placeholders");
    const std::size_t room = 28 + (descsz + 3) / 4 * 4;
    for (const GroupedPlugin& plugin : plugins) {
        // Version 2, unit 1, position 0, as the template's; then the five texts.
        std::string record = number(2) + number(1) + number(0);
        const std::string key = "lazy";
        for (const std::string* text :
             {&key, &plugin.name, &plugin.group, &plugin.provides, &plugin.requires_})
            record += number(static_cast<std::uint32_t>(text->size())) + *text + '\0';
        std::string notes = number(13) + number(static_cast<std::uint32_t>(record.size())) +
                            number(1) + owner + record;
        notes.resize((notes.size() + 3) / 4 * 4, '\0');
        if (notes.size() + 28 > room)
            throw std::runtime_error("the texts of " + plugin.name +
                                     " do not fit the template's note");
        const std::size_t filler = room - notes.size() - 28;
        notes += number(13) + number(static_cast<std::uint32_t>(filler)) + number(2) + owner +
                 std::string(filler, '\0');
        std::string copy = image;
        copy.replace(note, room, notes);
        std::ofstream out(dir + "/lib" + plugin.name + ".so", std::ios::binary | std::ios::trunc);
        out << copy;
        if (!out.flush())
            throw std::runtime_error("cannot write into " + dir);
    }
}
