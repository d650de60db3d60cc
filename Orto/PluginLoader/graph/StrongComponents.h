// Strongly connected components of a graph given as adjacency arrays (Tarjan's algorithm,
// without recursion): the one routine behind the sort's account of a cycle and the
// explanation's search for cycles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace Plugin {
namespace Impl {

/// The per-vertex state of strongComponents for vertices below `vertices`; reusable across
/// calls, each of which touches only the vertices it is given.
template <typename Index> struct StrongComponentsState {
    explicit StrongComponentsState(std::size_t vertices)
        : order(vertices), low(vertices), onStack(vertices, 0) {}
    std::vector<Index> order, low;
    std::vector<char> onStack;
    std::vector<Index> stack, members;
    std::vector<std::pair<Index, Index>> calls; // vertex, its next edge
};

/// Splits `vertices` into strongly connected components over the edges v → target[i], for i
/// from start[v] up to start[v + 1], whose end w satisfies accept(w) (w must then be one of
/// `vertices`). Calls component(members) once for each component, in the order the algorithm
/// completes them (a component after every component it reaches), its members in the order
/// they leave the stack. Roots are taken in the order of `vertices`, edges in array order.
/// Linear in the vertices and their edges.
template <typename Index, typename Accept, typename Component>
void strongComponents(const std::vector<Index>& vertices, const std::vector<Index>& start,
                      const std::vector<Index>& target, Accept accept,
                      StrongComponentsState<Index>& state, Component component) {
    const Index unvisited = static_cast<Index>(-1);
    std::vector<Index>& order = state.order;
    std::vector<Index>& low = state.low;
    std::vector<char>& onStack = state.onStack;
    std::vector<Index>& stack = state.stack;
    auto& calls = state.calls;
    for (Index v : vertices)
        order[v] = unvisited;
    Index counter = 0;
    auto visit = [&](Index v) {
        order[v] = low[v] = counter++;
        stack.push_back(v);
        onStack[v] = 1;
        calls.emplace_back(v, start[v]);
    };
    for (Index root : vertices) {
        if (order[root] != unvisited)
            continue;
        visit(root);
        while (!calls.empty()) {
            const Index v = calls.back().first;
            if (calls.back().second < start[v + 1]) {
                const Index w = target[calls.back().second++];
                if (!accept(w))
                    continue;
                if (order[w] == unvisited)
                    visit(w);
                else if (onStack[w])
                    low[v] = std::min(low[v], order[w]);
                continue;
            }
            calls.pop_back();
            if (!calls.empty())
                low[calls.back().first] = std::min(low[calls.back().first], low[v]);
            if (low[v] == order[v]) {
                state.members.clear();
                Index w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = 0;
                    state.members.push_back(w);
                } while (w != v);
                component(static_cast<const std::vector<Index>&>(state.members));
            }
        }
    }
}

} // namespace Impl
} // namespace Plugin
