// Renders a PluginGraphFailure as text, so that tests and the fuzzer compare every field, and
// tells the kind of failure a sort's message names.
#pragma once

#include <Orto/PluginLoader/PluginGraph.h>

#include <string>
#include <vector>

inline std::string failureText(const PluginGraphFailure& failure) {
    auto words = [](const std::vector<std::string>& list) {
        std::string text;
        for (const std::string& word : list)
            text += "[" + word + "]";
        return text;
    };
    auto edges = [&words](const std::vector<PluginGraphFailure::Edge>& list) {
        std::string text;
        for (const PluginGraphFailure::Edge& edge : list)
            text += " " + edge.dependent + "@" + std::to_string(edge.dependentAt) + "-" +
                    words(edge.features) + "->" + edge.provider + "@" +
                    std::to_string(edge.providerAt);
        return text;
    };
    static const char* const kinds[] = {"none", "clash", "missing", "cycle"};
    std::string text = std::string("kind ") + kinds[static_cast<int>(failure.kind)] + "\nplugin " +
                       failure.plugin + "\nother " + failure.other + "\nfeatures " +
                       words(failure.features) + "\nunsorted " + words(failure.unsorted) +
                       "\ncycleEdges" + edges(failure.cycleEdges) + "\nblockedEdges" +
                       edges(failure.blockedEdges) + "\nrequired " + words(failure.required) +
                       "\nownProvided " + words(failure.ownProvided) + "\nalsoMissing";
    for (const PluginGraphFailure::Unresolved& later : failure.alsoMissing)
        text += " " + later.plugin + words(later.features);
    return text + "\nmessage " + failure.message() + "\n";
}

// The kind of failure a message names, read from the text alone: the three texts end
// differently whatever the names.
inline PluginGraphFailure::Kind kindOf(const std::string& error) {
    using Kind = PluginGraphFailure::Kind;
    auto endsWith = [&error](const std::string& tail) {
        return error.size() >= tail.size() &&
               error.compare(error.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (error == "Plugins have cyclic requirements")
        return Kind::Cycle;
    if (endsWith(" provide same features?"))
        return Kind::Clash;
    if (endsWith("\" - not provided by any known plugin"))
        return Kind::Missing;
    return Kind::None;
}
