// Random acyclic plugin sets for the graph benchmarks, the same for a given size and seed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

/// One plugin as registered, plus the registration numbers of the plugins it requires from.
struct GeneratedPlugin {
    std::string name;
    std::string provides;
    std::string requires_;
    std::vector<std::uint32_t> providers;
};

/// The shapes of a plugin set: each plugin provides one or two features of its own and
/// requires zero to four (Random), provides ten and requires ten (Wide), or provides one and
/// requires the one of the plugin registered before it (Chain).
enum class PluginSetShape { Random, Wide, Chain };

/// `count` plugins in registration order, each requiring features of plugins registered before
/// it, as `shape` has them. Names are a shuffled numbering, so name order says nothing about
/// registration order.
inline std::vector<GeneratedPlugin> generatePlugins(std::uint32_t count, std::uint64_t seed = 1,
                                                    PluginSetShape shape = PluginSetShape::Random) {
    std::mt19937_64 random(seed);
    auto below = [&random](std::uint64_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };

    std::vector<std::uint32_t> numbers(count);
    for (std::uint32_t i = 0; i < count; ++i)
        numbers[i] = i;
    for (std::uint32_t i = count; i > 1; --i)
        std::swap(numbers[i - 1], numbers[below(i)]);

    std::vector<GeneratedPlugin> plugins(count);
    std::vector<std::uint32_t> featureOwner; // feature number -> plugin
    for (std::uint32_t i = 0; i < count; ++i) {
        GeneratedPlugin& plugin = plugins[i];
        plugin.name = "plugin" + std::to_string(numbers[i]);
        const std::uint32_t asked = shape == PluginSetShape::Wide    ? 10
                                    : shape == PluginSetShape::Chain ? 1
                                                                     : below(5);
        const std::uint32_t wanted =
            std::min<std::uint32_t>(asked, static_cast<std::uint32_t>(featureOwner.size()));
        std::vector<std::uint32_t> required;
        while (required.size() < wanted) {
            const std::uint32_t feature = shape == PluginSetShape::Chain
                                              ? static_cast<std::uint32_t>(featureOwner.size() - 1)
                                              : below(featureOwner.size());
            if (std::find(required.begin(), required.end(), feature) != required.end())
                continue;
            plugin.requires_ += (required.empty() ? "f" : " f") + std::to_string(feature);
            plugin.providers.push_back(featureOwner[feature]);
            required.push_back(feature);
        }
        const std::uint32_t provided = shape == PluginSetShape::Wide    ? 10
                                       : shape == PluginSetShape::Chain ? 1
                                                                        : 1 + below(2);
        for (std::uint32_t k = 0; k < provided; ++k) {
            plugin.provides += (k ? " f" : "f") + std::to_string(featureOwner.size());
            featureOwner.push_back(i);
        }
    }
    return plugins;
}
