#pragma once

// A hash map that grows one bucket at a time (linear hashing): an insert splits at most one
// bucket and moves nothing else, where QHash and std::unordered_map rehash everything when
// they grow, touching the whole table's worth of fresh memory in one insert. Entries live in
// a ChunkedList and keep their addresses. There is no removal: the maps it serves only grow
// with a history.

#include "Transcript/ChunkedList.h"

#include <QtCore/QHashFunctions>

#include <cstdint>
#include <limits>
#include <utility>

namespace kelvane {

template<class K, class V>
class ChunkedHashMap final
{
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    static constexpr size_t kFirstBuckets = 8;

    struct Entry
    {
        K key;
        V value;
        size_t hash;
        std::uint32_t next;
    };

public:
    [[nodiscard]] size_t size() const { return m_entries.size(); }
    [[nodiscard]] bool empty() const { return m_entries.empty(); }

    [[nodiscard]] const V *find(const K &key) const { return findEntry(key, hashOf(key)); }
    [[nodiscard]] V *find(const K &key) { return const_cast<V *>(std::as_const(*this).find(key)); }
    [[nodiscard]] bool contains(const K &key) const { return find(key) != nullptr; }

    // The value for key, default-made when the key is new.
    V &operator[](const K &key)
    {
        const size_t hash = hashOf(key);
        if (const V *value = findEntry(key, hash))
            return const_cast<V &>(*value);
        return add(key, hash, V());
    }

    // Sets key's value, adding the key when it is new.
    void insert(const K &key, V value)
    {
        const size_t hash = hashOf(key);
        if (const V *old = findEntry(key, hash))
            const_cast<V &>(*old) = std::move(value);
        else
            add(key, hash, std::move(value));
    }

private:
    static size_t hashOf(const K &key) { return qHash(key, QHashSeed::globalSeed()); }

    // Buckets below m_split were split this round and are addressed with one more bit.
    [[nodiscard]] size_t bucketOf(size_t hash) const
    {
        const size_t bucket = hash & (m_base - 1);
        return bucket < m_split ? hash & (2 * m_base - 1) : bucket;
    }

    [[nodiscard]] const V *findEntry(const K &key, size_t hash) const
    {
        if (m_buckets.empty())
            return nullptr;
        for (std::uint32_t i = m_buckets[bucketOf(hash)]; i != kNone; i = m_entries[i].next) {
            const Entry &entry = m_entries[i];
            if (entry.hash == hash && entry.key == key)
                return &entry.value;
        }
        return nullptr;
    }

    V &add(const K &key, size_t hash, V value)
    {
        if (m_buckets.empty()) { // new, or moved from
            m_base = kFirstBuckets;
            m_split = 0;
            for (size_t i = 0; i < kFirstBuckets; ++i)
                m_buckets.push_back(kNone);
        }
        if (m_entries.size() >= m_buckets.size())
            split();
        const size_t bucket = bucketOf(hash);
        Entry &entry = m_entries.emplace_back(Entry{key, std::move(value), hash, m_buckets[bucket]});
        m_buckets[bucket] = std::uint32_t(m_entries.size() - 1);
        return entry.value;
    }

    // Adds bucket m_base + m_split and moves into it the entries of bucket m_split that belong there.
    void split()
    {
        const size_t from = m_split;
        const size_t to = m_base + m_split;
        m_buckets.push_back(kNone);
        std::uint32_t i = std::exchange(m_buckets[from], kNone);
        while (i != kNone) {
            Entry &entry = m_entries[i];
            const std::uint32_t next = entry.next;
            std::uint32_t &head = m_buckets[(entry.hash & (2 * m_base - 1)) == to ? to : from];
            entry.next = head;
            head = i;
            i = next;
        }
        if (++m_split == m_base) {
            m_base *= 2;
            m_split = 0;
        }
    }

    ChunkedList<Entry> m_entries;
    ChunkedList<std::uint32_t> m_buckets; // first entry of each bucket's chain
    size_t m_base = kFirstBuckets;
    size_t m_split = 0;
};

} // namespace kelvane
