/*
 * Keeps elements in raw aligned blocks and finds element i by arithmetic alone, without walking
 * the chunks. chunkSize and slotOf describe the same layout from two sides and must change
 * together: addChunk allocates by the first, at() looks up by the second. Elements are added
 * through emplace_back and removed through pop_back, also by insert, erase, truncate and clear, so
 * the element count and the release of chunks are handled in one place each.
 */
#pragma once

// A list that grows at its end in chunks: growing never moves or copies what it holds (a
// std::vector doubling copies everything; a std::deque of large elements makes one allocation
// per element and copies its map of them), so no single append of a long history stalls. The
// chunks double from about 1 KiB up to about 64 KiB, so that short lists stay small. Elements
// keep their addresses until removed. Inserting or erasing elsewhere than at the end shifts the
// elements behind, as in a vector. A copy copies every element (into chunks of its own).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kelvane {

template<class T>
class ChunkedList final
{
    // Chunk c holds kFirst << c elements up to kLast, then kLast each.
    static constexpr size_t kFirst = std::bit_floor(std::max<size_t>(1, 1024 / sizeof(T)));
    // Both sizes are powers of two, so their ratio is one as well and countr_zero yields the
    // number of doublings. For a 4-byte T, kFirst is 256 and kLast 16384: six growing chunks (256
    // to 8192) hold 16128 elements together. A T larger than 64 KiB gets one element per chunk and
    // no growing chunks.
    static constexpr size_t kLast = std::max(kFirst, std::bit_floor(std::max<size_t>(1, (64 * 1024) / sizeof(T))));
    static constexpr size_t kGrowing = std::countr_zero(kLast / kFirst); // chunks before kLast
    static constexpr size_t kGrowingSize = kFirst * ((size_t(1) << kGrowing) - 1); // elements in them

    static constexpr size_t chunkSize(size_t chunk) { return chunk < kGrowing ? kFirst << chunk : kLast; }

    struct Slot
    {
        size_t chunk;
        size_t offset;
    };
    static Slot slotOf(size_t i)
    {
        // Past the growing chunks all have the same size, so a division is enough: with a 4-byte
        // T, index 20000 is 3872 behind the first 16128, in chunk 6 at offset 3872.
        if (i >= kGrowingSize)
            return {kGrowing + (i - kGrowingSize) / kLast, (i - kGrowingSize) % kLast};
        // The chunks before chunk c hold kFirst * (2^c - 1) elements, so the highest set bit of i
        // / kFirst + 1 is the chunk. With kFirst 256, index 800 gives 3 + 1 = 4, hence chunk 2,
        // which starts at 768, and offset 32.
        const size_t chunk = size_t(std::bit_width(i / kFirst + 1)) - 1;
        return {chunk, i - kFirst * ((size_t(1) << chunk) - 1)};
    }

    // Storage from the aligned operator new must go back through the matching aligned delete. This
    // frees bytes only; the elements must have been destroyed before.
    struct Release
    {
        void operator()(std::byte *p) const { ::operator delete(p, std::align_val_t(alignof(T))); }
    };

    // Does not check i. emplace_back also uses it for position m_size, which has storage but no
    // element yet.
    T *at(size_t i) const
    {
        const Slot slot = slotOf(i);
        return std::launder(reinterpret_cast<T *>(m_chunks[slot.chunk].get()) + slot.offset);
    }

public:
    // Holds the list and a position, not an address, so appending does not invalidate it; after an
    // insert or erase before it, it refers to whichever element now has that index. Each
    // dereference computes the slot anew.
    template<bool Const>
    class Iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using List = std::conditional_t<Const, const ChunkedList, ChunkedList>;
        using reference = std::conditional_t<Const, const T &, T &>;
        using pointer = std::conditional_t<Const, const T *, T *>;

        Iterator() = default;
        Iterator(List *list, size_t index) : m_list(list), m_index(index) {}
        operator Iterator<true>() const { return {m_list, m_index}; }

        reference operator*() const { return (*m_list)[m_index]; }
        pointer operator->() const { return &(*m_list)[m_index]; }
        reference operator[](difference_type n) const { return (*m_list)[size_t(difference_type(m_index) + n)]; }
        Iterator &operator++() { ++m_index; return *this; }
        Iterator operator++(int) { Iterator old = *this; ++m_index; return old; }
        Iterator &operator--() { --m_index; return *this; }
        Iterator operator--(int) { Iterator old = *this; --m_index; return old; }
        Iterator &operator+=(difference_type n) { m_index = size_t(difference_type(m_index) + n); return *this; }
        Iterator &operator-=(difference_type n) { return *this += -n; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator &a, const Iterator &b)
        {
            return difference_type(a.m_index) - difference_type(b.m_index);
        }
        // Compares positions only, so both iterators must come from the same list.
        friend bool operator==(const Iterator &a, const Iterator &b) { return a.m_index == b.m_index; }
        friend auto operator<=>(const Iterator &a, const Iterator &b) { return a.m_index <=> b.m_index; }

        [[nodiscard]] size_t index() const { return m_index; }

    private:
        List *m_list = nullptr;
        size_t m_index = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using value_type = T;

    ChunkedList() = default;
    ~ChunkedList() { clear(); }
    ChunkedList(const ChunkedList &other)
    {
        try {
            reserve(other.size());
            for (const T &value : other)
                emplace_back(value);
        } catch (...) {
            // No destructor runs for an object whose constructor throws, so the elements copied so
            // far are destroyed here.
            clear();
            throw;
        }
    }
    ChunkedList &operator=(const ChunkedList &other)
    {
        if (this != &other) {
            // The copy is complete before anything here changes, so a throwing element copy leaves
            // this list as it was.
            ChunkedList copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    ChunkedList(ChunkedList &&other) noexcept
        : m_chunks(std::move(other.m_chunks))
        , m_size(std::exchange(other.m_size, 0))
        , m_capacity(std::exchange(other.m_capacity, 0))
    {
        // The chunk count must agree with the zeroed capacity, as addChunk derives the next
        // chunk's size from it; the emptied list can then be filled again.
        other.m_chunks.clear();
    }
    ChunkedList &operator=(ChunkedList &&other) noexcept
    {
        if (this != &other) {
            // Destroys the old elements while their storage still exists; the assignment below
            // then frees the chunks that remain.
            clear();
            m_chunks = std::move(other.m_chunks);
            other.m_chunks.clear();
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }

    [[nodiscard]] size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }

    [[nodiscard]] T &operator[](size_t i) { return *at(i); }
    [[nodiscard]] const T &operator[](size_t i) const { return *at(i); }
    [[nodiscard]] T &front() { return (*this)[0]; }
    [[nodiscard]] const T &front() const { return (*this)[0]; }
    [[nodiscard]] T &back() { return (*this)[m_size - 1]; }
    [[nodiscard]] const T &back() const { return (*this)[m_size - 1]; }

    [[nodiscard]] iterator begin() { return {this, 0}; }
    [[nodiscard]] iterator end() { return {this, m_size}; }
    [[nodiscard]] const_iterator begin() const { return {this, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, m_size}; }

    // Allocates the chunks for `count` elements now.
    void reserve(size_t count)
    {
        // Whole chunks are added, so the capacity may exceed count: with kFirst 256, reserve(300)
        // gives 256 + 512 = 768.
        while (m_capacity < count)
            addChunk();
    }

    template<class... A>
    T &emplace_back(A &&...args)
    {
        if (m_size == m_capacity)
            addChunk();
        T *slot = at(m_size);
        ::new (static_cast<void *>(slot)) T(std::forward<A>(args)...);
        // Counted only once constructed: if the constructor throws, the size is unchanged and no
        // unbuilt element is ever destroyed.
        ++m_size;
        return *slot;
    }
    void push_back(const T &value) { emplace_back(value); }
    void push_back(T &&value) { emplace_back(std::move(value)); }

    // The list must not be empty, as m_size would wrap around.
    void pop_back()
    {
        --m_size;
        std::destroy_at(at(m_size));
        // One spare chunk is kept, so that a list going back and forth at a chunk's edge does
        // not allocate every time.
        if (m_chunks.size() >= 2) {
            const size_t last = chunkSize(m_chunks.size() - 1);
            // True once the last two chunks are both empty; only the last is freed. With chunks of
            // 256, 512 and 1024, the third goes when the size falls to 256, not at 768. The first
            // chunk stays even when the list is emptied.
            if (m_capacity - last - chunkSize(m_chunks.size() - 2) >= m_size) {
                m_chunks.pop_back();
                m_capacity -= last;
            }
        }
    }

    // Keeps the first `count` elements.
    void truncate(size_t count)
    {
        while (m_size > count)
            pop_back();
    }
    void clear() { truncate(0); }

    void insert(const_iterator where, T value)
    {
        // Appends, then rotates the new element into place: x inserted at 1 into a, b, c goes from
        // a, b, c, x to a, x, b, c. The position is an index, so it still holds after the append.
        emplace_back(std::move(value));
        std::rotate(begin() + std::ptrdiff_t(where.index()), end() - 1, end());
    }
    void erase(const_iterator where)
    {
        std::move(begin() + std::ptrdiff_t(where.index()) + 1, end(), begin() + std::ptrdiff_t(where.index()));
        pop_back();
    }
    void erase(const_iterator first, const_iterator last)
    {
        // Moves the tail down over the gap, then drops the leftovers at the end: erasing 2 to 5 of
        // ten elements moves five and leaves seven.
        std::move(begin() + std::ptrdiff_t(last.index()), end(), begin() + std::ptrdiff_t(first.index()));
        truncate(m_size - (last.index() - first.index()));
    }

    friend bool operator==(const ChunkedList &a, const ChunkedList &b)
    {
        // The sizes are compared first because std::equal reads as many elements from b as a has.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    void addChunk()
    {
        const size_t n = chunkSize(m_chunks.size());
        m_chunks.emplace_back(static_cast<std::byte *>(::operator new(n * sizeof(T), std::align_val_t(alignof(T)))));
        m_capacity += n;
    }

    std::vector<std::unique_ptr<std::byte[], Release>> m_chunks;
    size_t m_size = 0;
    // The sum of the sizes of the chunks in m_chunks, never below m_size; positions from m_size up
    // to it are raw storage.
    size_t m_capacity = 0;
};

} // namespace kelvane
