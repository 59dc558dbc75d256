// The bond sets of the Morgan environments, per atom, in two forms with one
// interface: bits for a molecule of few bonds, where a few words per atom
// are the fastest, and sorted lists of bond indices otherwise, so that
// memory grows with the environments and never with atoms × bonds. Each
// layer reads the current sets and writes the next ones; an atom not
// reached in a layer keeps its set. A reached atom's next set is its bonds
// and its neighbours' current sets: its own current set lies within them,
// as every set holds the one before it. Records are ordered by a set's key,
// then by the sets themselves where keys agree.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "chemistry/neighbours.hpp"

namespace pirovex::detail {

using Incidence = chemistry::reading::Neighbours::Entry;  // the neighbour, then the bond to it

constexpr std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  hash = (hash ^ value) * 0xff51afd7ed558ccdu;
  return hash ^ (hash >> 33);
}

// A set of at most 64 * words bonds per atom, as bits. A one-word set is
// its own key.
template <std::size_t words>
class DenseBondSets {
 public:
  static constexpr std::size_t max_bonds = 64 * words;

  // Layer 0 writes the set of every atom with bonds and reads none, and no
  // set of an atom without bonds is read: the sets are not cleared.
  void start(std::size_t atom_count) {
    atom_count_ = atom_count;
    if (current_.size() < atom_count) current_.resize(atom_count);
    if (next_.size() < atom_count) next_.resize(atom_count);
    seen_.clear();
  }

  // An atom that a layer after the first does not reach keeps its set; the
  // last layer's sets are read only for the atoms it reaches, which it
  // writes first, so that neither the first nor the last carries sets over.
  void begin_layer(bool first, bool last) {
    if (!first && !last) std::copy_n(current_.begin(), atom_count_, next_.begin());
  }

  // `incident` may have a fixed extent, for a loop of a fixed count. The
  // first layer's sets are the atoms' bonds; a later one's start from the
  // atom's current set, which holds its bonds.
  template <bool first, std::size_t extent>
  std::uint64_t reach(chemistry::AtomIndex atom, std::span<const Incidence, extent> incident) {
    Set set{};
    if constexpr (first) {
      for (const Incidence& incidence : incident) {
        set[incidence.second / 64] |= std::uint64_t{1} << (incidence.second % 64);
      }
    } else {
      set = current_[atom];
      for (const Incidence& incidence : incident) {
        const Set& reached = current_[incidence.first];
        for (std::size_t w = 0; w < words; ++w) set[w] |= reached[w];
      }
    }
    next_[atom] = set;
    return key(set);
  }

  // Whether the next set of `atom`, which holds the current one of
  // `other`, is no larger.
  bool reaches_no_further(chemistry::AtomIndex atom, chemistry::AtomIndex other) const {
    // Word by word, as == on the arrays calls memcmp.
    bool same = true;
    for (std::size_t w = 0; w < words; ++w) same = same && next_[atom][w] == current_[other][w];
    return same;
  }

  // Between next sets of equal keys.
  std::strong_ordering compare(chemistry::AtomIndex a, chemistry::AtomIndex b) const {
    if constexpr (words == 1) {
      return std::strong_ordering::equal;
    } else {
      return next_[a] <=> next_[b];
    }
  }

  // The sets kept by earlier layers are the first `count` remembered, in
  // the order of sort_seen(). After a sort_seen(), seen_earlier() is asked
  // in ascending keys, as the records come: it walks the seen sets once
  // instead of searching for each.
  void sort_seen() {
    std::ranges::sort(seen_, {}, &Seen::key);
    walked_ = 0;
  }
  std::size_t seen_count() const { return seen_.size(); }
  bool seen_earlier(std::uint64_t key, chemistry::AtomIndex atom, std::size_t count) {
    while (walked_ < count && seen_[walked_].key < key) ++walked_;
    if constexpr (words == 1) {
      // A one-word key is the set.
      return walked_ < count && seen_[walked_].key == key;
    } else {
      for (std::size_t i = walked_; i < count && seen_[i].key == key; ++i) {
        if (seen_[i].set == next_[atom]) return true;
      }
      return false;
    }
  }
  void remember(std::uint64_t key, chemistry::AtomIndex atom) { seen_.push_back({key, next_[atom]}); }

  void end_layer() { current_.swap(next_); }

 private:
  using Set = std::array<std::uint64_t, words>;
  struct Seen {
    std::uint64_t key;
    Set set;
  };

  static std::uint64_t key(const Set& set) {
    if constexpr (words == 1) {
      return set[0];
    } else {
      std::uint64_t hash = 0x9e3779b97f4a7c15u;
      for (const std::uint64_t word : set) hash = mix(hash, word);
      return hash;
    }
  }

  std::size_t atom_count_ = 0;
  std::vector<Set> current_;  // of the molecule's atoms first, then room beyond them
  std::vector<Set> next_;
  std::vector<Seen> seen_;
  std::size_t walked_ = 0;  // seen sets of lower keys than the last asked
};

// Sorted lists in one arena that only grows during a molecule, so that a
// list stays where it was written: the sets of dead atoms and those seen
// earlier are referred to, never copied.
class ListBondSets {
 public:
  void start(std::size_t atom_count) {
    bonds_.clear();
    current_.assign(atom_count, {});
    seen_.clear();
  }

  // As DenseBondSets::begin_layer.
  void begin_layer(bool first, bool last) {
    if (!first && !last) {
      next_ = current_;
    } else if (next_.size() < current_.size()) {
      next_.resize(current_.size());
    }
  }

  template <bool first, std::size_t extent>
  std::uint64_t reach(chemistry::AtomIndex atom, std::span<const Incidence, extent> incident) {
    union_.clear();
    if constexpr (first) {
      for (const Incidence& incidence : incident) union_.push_back(incidence.second);
      std::ranges::sort(union_);
    } else {
      const std::span<const chemistry::BondIndex> own = list(current_[atom]);
      union_.assign(own.begin(), own.end());
      for (const Incidence& incidence : incident) {
        const std::span<const chemistry::BondIndex> reached = list(current_[incidence.first]);
        merged_.clear();
        std::ranges::set_union(union_, reached, std::back_inserter(merged_));
        union_.swap(merged_);
      }
    }
    next_[atom] = {bonds_.size(), union_.size()};
    bonds_.insert(bonds_.end(), union_.begin(), union_.end());
    return hash(union_);
  }

  bool reaches_no_further(chemistry::AtomIndex atom, chemistry::AtomIndex other) const {
    return next_[atom].length == current_[other].length;
  }

  std::strong_ordering compare(chemistry::AtomIndex a, chemistry::AtomIndex b) const {
    const std::span<const chemistry::BondIndex> first = list(next_[a]);
    const std::span<const chemistry::BondIndex> second = list(next_[b]);
    return std::lexicographical_compare_three_way(first.begin(), first.end(), second.begin(), second.end());
  }

  void sort_seen() {
    std::ranges::sort(seen_, {}, &Seen::key);
    walked_ = 0;
  }
  std::size_t seen_count() const { return seen_.size(); }
  bool seen_earlier(std::uint64_t key, chemistry::AtomIndex atom, std::size_t count) {
    while (walked_ < count && seen_[walked_].key < key) ++walked_;
    const std::span<const chemistry::BondIndex> set = list(next_[atom]);
    for (std::size_t i = walked_; i < count && seen_[i].key == key; ++i) {
      if (std::ranges::equal(list(seen_[i].span), set)) return true;
    }
    return false;
  }
  void remember(std::uint64_t key, chemistry::AtomIndex atom) { seen_.push_back({key, next_[atom]}); }

  void end_layer() { current_.swap(next_); }

  // What the lists of the largest molecule so far left allocated.
  std::size_t held_bonds() const { return bonds_.capacity(); }

 private:
  struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  struct Seen {
    std::uint64_t key;
    Span span;
  };

  std::span<const chemistry::BondIndex> list(Span span) const {
    return std::span(bonds_).subspan(span.offset, span.length);
  }

  static std::uint64_t hash(std::span<const chemistry::BondIndex> list) {
    std::uint64_t hash = 0x9e3779b97f4a7c15u ^ list.size();
    for (const chemistry::BondIndex bond : list) hash = mix(hash, bond);
    return hash;
  }

  std::vector<chemistry::BondIndex> bonds_;  // every list of this molecule, of every layer
  std::vector<chemistry::BondIndex> union_;  // of the list being built
  std::vector<chemistry::BondIndex> merged_;
  std::vector<Span> current_;
  std::vector<Span> next_;
  std::vector<Seen> seen_;
  std::size_t walked_ = 0;  // seen sets of lower keys than the last asked
};

}  // namespace pirovex::detail
