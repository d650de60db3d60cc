// PluginGraphNode: one registered plugin in the dependency graph, and its text dump.
#pragma once

#include <Orto/PluginLoader/Export.h>
#include <tokenizer/Tokenizer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <ostream>
#include <string>

class PluginGraph;

/// One plugin of a PluginGraph: its name and feature sets, and the edges the sort derives.
/// A copy is member-wise: it has its own name and sets and refers to the same neighbours.
/// The graph owns every node; a node owns none of its neighbours.
class PLUGINLOADER_EXPORT PluginGraphNode {
public:
    /// An ordered list of non-owning references to nodes, like a std::vector of pointers but
    /// the size of one pointer: a single reference is kept in place, more in one block that
    /// the list owns. Copies refer to the same nodes. A node owns its lists, so nodes can be
    /// copied, moved or spliced into another graph freely; following a reference is safe while
    /// the node referred to lives.
    class PLUGINLOADER_EXPORT Neighbours {
    public:
        using value_type = PluginGraphNode*;
        using size_type = std::size_t;
        using const_iterator = PluginGraphNode* const*;
        using iterator = const_iterator;

        Neighbours() noexcept : ref_(nullptr) {}
        Neighbours(std::initializer_list<PluginGraphNode*> nodes);
        Neighbours(const Neighbours& other);
        Neighbours(Neighbours&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
        Neighbours& operator=(const Neighbours& other);
        Neighbours& operator=(Neighbours&& other) noexcept;
        ~Neighbours() { release(); }

        /// The references in list order; iterators stay valid until the list is changed or
        /// moved.
        const_iterator begin() const { return data(); }
        const_iterator end() const { return data() + size(); }
        size_type size() const { return inBlock() ? block()->size : ref_ ? 1 : 0; }
        bool empty() const { return size() == 0; }
        PluginGraphNode* operator[](size_type i) const { return data()[i]; }
        PluginGraphNode* front() const { return data()[0]; }
        PluginGraphNode* back() const { return data()[size() - 1]; }

        /// Appends `node`; throws std::bad_alloc when out of memory, leaving the list as it was.
        void push_back(PluginGraphNode* node);
        /// Makes room for `count` references in all, so that pushing up to there allocates
        /// nothing.
        void reserve(size_type count);
        void clear() noexcept;

        /// True when both refer to the same nodes in the same order.
        bool operator==(const Neighbours& other) const;
        bool operator!=(const Neighbours& other) const { return !(*this == other); }

    private:
        // The graph's sort fills the lists it builds in place.
        friend class ::PluginGraph;

        // The count and room, followed directly by the references.
        struct Block {
            std::uint32_t size;
            std::uint32_t room;
        };
        static constexpr std::uint32_t MaxRoom = 0x80000000u;
        // A block's address has this bit set in ref_; node addresses never have it.
        static constexpr std::uintptr_t BlockTag = 1;

        bool inBlock() const { return (reinterpret_cast<std::uintptr_t>(ref_) & BlockTag) != 0; }
        Block* block() const {
            return reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(ref_) & ~BlockTag);
        }
        PluginGraphNode* const* data() const {
            return inBlock() ? reinterpret_cast<PluginGraphNode* const*>(block() + 1)
                   : ref_    ? &ref_
                             : nullptr;
        }
        size_type room() const { return inBlock() ? block()->room : 1; }
        void release() noexcept {
            if (inBlock())
                ::operator delete(block());
        }

        /// Bytes of storage for a list with room for `count` references.
        static constexpr std::size_t bytesFor(std::size_t count) {
            return sizeof(Block) + count * sizeof(PluginGraphNode*);
        }

        // Null when empty; the one reference itself; or a tagged Block*.
        PluginGraphNode* ref_;
    };

    PluginGraphNode();
    PluginGraphNode(const std::string& name, const std::string& provides,
                    const std::string& requires_);
    PluginGraphNode(const PluginGraphNode&);
    PluginGraphNode& operator=(const PluginGraphNode&);
    ~PluginGraphNode();

    /// Nodes are equal exactly when their names are.
    bool operator==(const PluginGraphNode& other) const;

    std::string name_;
    Orto::Tokenizer provides_;
    Orto::Tokenizer requires_;
    /// Providers that must be initialised first, in the order the sort found them.
    Neighbours nodesBeforeMe_;
    /// Dependents that must be initialised later, in the order the sort found them.
    Neighbours nodesAfterMe_;
    bool appended_;
    /// Providers not yet appended to the sort's output; the node is ready at 0.
    std::int32_t pendingCount_;
};

/// Writes the node's name and features, and its edges once it has been appended; each line
/// ends with std::endl.
PLUGINLOADER_EXPORT std::ostream& operator<<(std::ostream& out, PluginGraphNode node);
