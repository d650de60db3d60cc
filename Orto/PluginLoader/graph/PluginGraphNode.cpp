// The plugin graph node: construction, equality and its dump.
#include <Orto/PluginLoader/PluginGraphNode.h>

#include <algorithm>
#include <new>

// Keeps a list of node pointers in the single word ref_: null when empty, a plain node address for
// one neighbour, or the address of a heap block marked with BlockTag. The block is a header with
// size and room, followed by the references. push_back moves a list from one form to the next, and
// reserve builds the blocks. Nodes compare by name, while lists compare by address.
static_assert(2 * sizeof(std::uint32_t) % alignof(PluginGraphNode*) == 0,
              "the references must be aligned right after the header");
static_assert(alignof(PluginGraphNode) > 1, "node addresses must leave the block tag free");

namespace {

PluginGraphNode** referencesOf(void* block, std::size_t headerSize) {
    return reinterpret_cast<PluginGraphNode**>(static_cast<char*>(block) + headerSize);
}

} // namespace

PluginGraphNode::Neighbours::Neighbours(std::initializer_list<PluginGraphNode*> nodes)
    : ref_(nullptr) {
    reserve(nodes.size());
    for (PluginGraphNode* node : nodes)
        push_back(node);
}

PluginGraphNode::Neighbours::Neighbours(const Neighbours& other) : ref_(nullptr) {
    reserve(other.size());
    for (PluginGraphNode* node : other)
        push_back(node);
}

PluginGraphNode::Neighbours& PluginGraphNode::Neighbours::operator=(const Neighbours& other) {
    if (this != &other) {
        // Copying first means a failed allocation leaves this list unchanged; the old storage
        // leaves with the temporary.
        Neighbours copy(other);
        std::swap(ref_, copy.ref_);
    }
    return *this;
}

PluginGraphNode::Neighbours& PluginGraphNode::Neighbours::operator=(Neighbours&& other) noexcept {
    if (this != &other) {
        release();
        ref_ = other.ref_;
        // Nulling the source leaves the block with one owner.
        other.ref_ = nullptr;
    }
    return *this;
}

void PluginGraphNode::Neighbours::reserve(size_type count) {
    if (count <= room())
        return;
    if (count >= MaxRoom)
        throw std::bad_alloc();
    Block* block = new (::operator new(bytesFor(count)))
        Block{static_cast<std::uint32_t>(size()), static_cast<std::uint32_t>(count)};
    // The old references are read here, so release() must come after the copy.
    std::copy(begin(), end(), referencesOf(block, sizeof(Block)));
    release();
    ref_ = reinterpret_cast<PluginGraphNode*>(reinterpret_cast<std::uintptr_t>(block) | BlockTag);
}

void PluginGraphNode::Neighbours::push_back(PluginGraphNode* node) {
    // A null stored in ref_ would read as an empty list, and a set tag bit as a block, so such
    // pointers go into a block.
    const bool inPlace = (reinterpret_cast<std::uintptr_t>(node) & BlockTag) == 0 && node;
    if (!ref_ && inPlace) {
        ref_ = node;
        return;
    }
    const size_type count = size();
    // Doubles when full: the second node gives room 2, the third 4, the fifth 8.
    if (!inBlock() || count == room())
        reserve(count < 2 ? 2 : count * 2);
    referencesOf(block(), sizeof(Block))[count] = node;
    ++block()->size;
}

void PluginGraphNode::Neighbours::clear() noexcept {
    // A block is kept, so later pushes reuse its room.
    if (inBlock())
        block()->size = 0;
    else
        ref_ = nullptr;
}

bool PluginGraphNode::Neighbours::operator==(const Neighbours& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
}

PluginGraphNode::PluginGraphNode() : appended_(false), pendingCount_(0) {}

PluginGraphNode::PluginGraphNode(const std::string& name, const std::string& provides,
                                 const std::string& requires_)
    : name_(name), provides_(provides), requires_(requires_), appended_(false), pendingCount_(0) {}

PluginGraphNode::PluginGraphNode(const PluginGraphNode&) = default;
PluginGraphNode& PluginGraphNode::operator=(const PluginGraphNode&) = default;
PluginGraphNode::~PluginGraphNode() = default;

bool PluginGraphNode::operator==(const PluginGraphNode& other) const {
    return name_ == other.name_;
}

std::ostream& operator<<(std::ostream& out, PluginGraphNode node) {
    out << "Name: " << node.name_ << std::endl;
    out << "    provides: " << node.provides_ << std::endl;
    out << "    requires: " << node.requires_ << std::endl;
    // Neighbours are printed only once appended_ is set; their pointers are dereferenced, so those
    // nodes must still exist.
    if (!node.appended_)
        return out;
    out << "    Nodes before me: ";
    for (const PluginGraphNode* before : node.nodesBeforeMe_)
        out << before->name_ << " ";
    out << std::endl;
    out << "    Nodes after me: ";
    for (const PluginGraphNode* after : node.nodesAfterMe_)
        out << after->name_ << " ";
    out << std::endl;
    return out;
}
