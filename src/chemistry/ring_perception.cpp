// Rings of the faithful reading: which atoms and bonds lie on a cycle, and
// the symmetrised smallest set of smallest rings that aromaticity tests,
// in an order fixed by the rings' sizes and atoms so that cages come out
// the same every time.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "chemistry/neighbours.hpp"
#include "chemistry/reading_stages.hpp"

namespace pirovex::chemistry::reading {

namespace {

using Candidate = RingSearch::Candidate;

// The ring's atoms in ascending order, made only when needed: to order two
// rings of one system of the same size and lowest atom, or for the search.
const std::vector<AtomIndex>& sorted_atoms(Candidate& candidate) {
  if (!candidate.sorted) {
    candidate.sorted_atoms = candidate.atoms;
    std::sort(candidate.sorted_atoms.begin(), candidate.sorted_atoms.end());
    candidate.sorted = true;
  }
  return candidate.sorted_atoms;
}

// Every shortest path from `from` to `to` that avoids `skipped`, over ring
// bonds only, as cycles closed by `skipped`; at most `limit` of them.
// `distance` holds UINT32_MAX for every atom on entry and again on return.
// Adds the atoms it visits and keeps to `work`; returns the cycles found.
std::size_t shortest_cycles(const Molecule& molecule, const Neighbours& neighbours, BondIndex skipped, std::size_t limit,
                     RingSearch& search, std::size_t& work) {
  const std::span<const Bond> all_bonds = molecule.bonds;
  std::vector<std::uint32_t>& distance = search.distance;
  std::vector<AtomIndex>& queue = search.queue;
  const AtomIndex from = molecule.bonds[skipped].begin;
  const AtomIndex to = molecule.bonds[skipped].end;
  queue.assign(1, from);
  distance[from] = 0;
  for (std::size_t head = 0; head < queue.size() && distance[to] == UINT32_MAX; ++head) {
    const AtomIndex a = queue[head];
    for (const auto& [next, bond] : neighbours.of(a)) {
      if (bond == skipped || !all_bonds[bond].in_ring || distance[next] != UINT32_MAX) continue;
      distance[next] = distance[a] + 1;
      queue.push_back(next);
    }
  }
  struct Reset {
    std::vector<std::uint32_t>& distance;
    const std::vector<AtomIndex>& queue;
    ~Reset() {
      for (const AtomIndex a : queue) distance[a] = UINT32_MAX;
    }
  } reset{distance, queue};
  work += queue.size();
  if (distance[to] == UINT32_MAX) return 0;
  // Walk back from `to` along strictly decreasing distances, depth first,
  // on an explicit stack: `path[k]` was reached by `bonds[k]`, and
  // `tried[k]` counts the neighbours of path[k] already tried.
  std::vector<AtomIndex>& path = search.path;
  std::vector<BondIndex>& bonds = search.path_bonds;
  std::vector<std::size_t>& tried = search.tried;
  path.assign(1, to);
  bonds.assign(1, skipped);
  tried.assign(1, 0);
  std::size_t found = 0;
  while (!path.empty() && found < limit) {
    const AtomIndex at = path.back();
    if (at == from) {
      Candidate& candidate = search.next_candidate();
      candidate.atoms.assign(path.rbegin(), path.rend());
      candidate.bonds.assign(bonds.rbegin(), bonds.rend());  // bonds[k] joins atoms[k] and atoms[k + 1]
      work += 4 * path.size();
      ++found;
      path.pop_back();
      bonds.pop_back();
      tried.pop_back();
      continue;
    }
    const auto around = neighbours.of(at);
    bool stepped = false;
    while (tried.back() < around.size()) {
      const auto& [next, bond] = around[tried.back()++];
      if (bond == skipped || !all_bonds[bond].in_ring || distance[next] == UINT32_MAX ||
          distance[next] + 1 != distance[at]) {
        continue;
      }
      path.push_back(next);
      bonds.push_back(bond);
      tried.push_back(0);
      stepped = true;
      break;
    }
    if (!stepped) {
      path.pop_back();
      bonds.pop_back();
      tried.pop_back();
    }
  }
  return found;
}

// The ring bond from `at`, an atom of two ring bonds, that is not `via`,
// and its other atom; with no `via`, the first in neighbour order, which is
// the lower bond. Picked from the atom's two links by index, without a walk
// over its neighbours whose branches mispredict.
Neighbours::Entry next_on_ring(const RingSearch& search, AtomIndex at, BondIndex via) {
  const Neighbours::Entry* links = &search.ring_links[2 * std::size_t{at}];
  const unsigned back = links[0].second == via;
  const unsigned unset = via == UINT32_MAX;
  const unsigned lower = links[1].second < links[0].second;
  return links[back | (unset & lower)];
}

// Moves from `at`, an atom of two ring bonds, along the one that is not `via`.
void step_along_ring(const RingSearch& search, AtomIndex& at, BondIndex& via) {
  const Neighbours::Entry next = next_on_ring(search, at, via);
  at = next.first;
  via = next.second;
}

// Marks every bond of the chain through `start`: the bonds joined by atoms
// of two ring bonds, up to the atoms of more on either side.
void mark_chain(const RingSearch& search, const Bond& start_bond, BondIndex start, Flags& covered) {
  covered[start] = true;
  for (AtomIndex at : {start_bond.begin, start_bond.end}) {
    BondIndex via = start;
    while (search.ring_degree[at] == 2) {
      step_along_ring(search, at, via);
      if (covered[via]) break;
      covered[via] = true;
    }
  }
}

// A ring system with one independent ring is one plain cycle: its atoms
// and bonds in ring order, from `start`, without any search.
void plain_ring(const RingSearch& search, AtomIndex start, std::vector<AtomIndex>& atoms,
                std::vector<BondIndex>& bonds) {
  Neighbours::Entry at{start, UINT32_MAX};
  do {
    atoms.push_back(at.first);
    at = next_on_ring(search, at.first, at.second);
    bonds.push_back(at.second);
  } while (at.first != start);
}

// Puts a molecule's few rings in order one by one, as std::sort does below
// its threshold of 16 (a stable order, so the same one), without its
// machinery; more go to std::sort.
template <class Item, class Before>
void sort_rings(std::vector<Item>& items, Before before) {
  if (items.size() > 16) {
    std::sort(items.begin(), items.end(), before);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Item moving = items[i];
    std::size_t j = i;
    for (; j > 0 && before(moving, items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = moving;
  }
}

// From `start` along `first`, through atoms of two ring bonds, up to the
// first atom that is `start` or has more: the atoms passed (start first,
// the last one left out) and the bonds; returns the last atom.
AtomIndex follow(const RingSearch& search, AtomIndex start, Neighbours::Entry first, std::vector<AtomIndex>& atoms,
                 std::vector<BondIndex>& bonds) {
  atoms.push_back(start);
  Neighbours::Entry at = first;
  bonds.push_back(at.second);
  while (at.first != start && search.ring_degree[at.first] == 2) {
    atoms.push_back(at.first);
    at = next_on_ring(search, at.first, at.second);
    bonds.push_back(at.second);
  }
  return at.first;
}

// A ring system of two independent rings, whose shortest cycles through
// each bond are known without a search. Two rings sharing one atom are
// those two rings. Otherwise two atoms joined by three paths, shortest
// first: every bond's shortest cycles are the first path with the second
// and the first with the third, and the second with the third when the
// first two are as long; the same cycles a search from every bond finds.
void two_ring_system(const Molecule& molecule, const Neighbours& neighbours, AtomIndex branch, RingSearch& search) {
  const std::vector<std::uint8_t>& ring_degree = search.ring_degree;
  std::vector<AtomIndex>& atoms = search.path;
  std::vector<BondIndex>& bonds = search.path_bonds;
  atoms.clear();
  bonds.clear();
  if (ring_degree[branch] == 4) {
    BondIndex closing = UINT32_MAX;
    for (const Neighbours::Entry& entry : neighbours.of(branch)) {
      if (!molecule.bonds[entry.second].in_ring || entry.second == closing) continue;
      Candidate& ring = search.next_candidate();
      follow(search, branch, entry, ring.atoms, ring.bonds);
      if (closing != UINT32_MAX) return;
      closing = ring.bonds.back();
    }
    return;
  }
  std::array<std::uint32_t, 4> starts{};  // path p is atoms and bonds [starts[p], starts[p + 1])
  std::size_t paths = 0;
  AtomIndex other = branch;
  for (const Neighbours::Entry& entry : neighbours.of(branch)) {
    if (!molecule.bonds[entry.second].in_ring) continue;
    other = follow(search, branch, entry, atoms, bonds);
    starts[++paths] = static_cast<std::uint32_t>(bonds.size());
  }
  std::array<std::size_t, 3> order{0, 1, 2};
  const auto length = [&](std::size_t p) { return starts[p + 1] - starts[p]; };
  // Ties by path, as a stable sort would leave them, without its buffer.
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return length(x) != length(y) ? length(x) < length(y) : x < y; });
  // Path x from `branch` to `other`, then path y back, its first atom
  // (`branch`) left out; element by element, as the paths are too short
  // for a copying call to pay.
  const auto add_cycle = [&](std::size_t x, std::size_t y) {
    Candidate& ring = search.next_candidate();
    for (std::size_t k = starts[x]; k < starts[x + 1]; ++k) {
      ring.atoms.push_back(atoms[k]);
      ring.bonds.push_back(bonds[k]);
    }
    ring.atoms.push_back(other);
    for (std::size_t k = starts[y + 1]; k-- > starts[y] + 1;) ring.atoms.push_back(atoms[k]);
    for (std::size_t k = starts[y + 1]; k-- > starts[y];) ring.bonds.push_back(bonds[k]);
  };
  add_cycle(order[0], order[1]);
  add_cycle(order[0], order[2]);
  if (length(order[0]) == length(order[1])) add_cycle(order[1], order[2]);
}

// Reduces `row` by the basis rows, laid one after another (each with its
// lowest set bit as pivot).
void reduce(std::vector<std::uint64_t>& row, const std::vector<std::uint64_t>& basis) {
  for (std::size_t first = 0; first < basis.size(); first += row.size()) {
    const std::uint64_t* base = basis.data() + first;
    std::size_t word = 0;
    while (base[word] == 0) ++word;
    const std::uint64_t pivot = base[word] & (~base[word] + 1);
    if ((row[word] & pivot) == 0) continue;
    for (std::size_t w = 0; w < row.size(); ++w) row[w] ^= base[w];
  }
}

bool is_zero(const std::vector<std::uint64_t>& row) {
  return std::all_of(row.begin(), row.end(), [](std::uint64_t w) { return w == 0; });
}

// One more ring bond at `a`, to `other`: counted saturating (only 2, 3 and
// 4 are told apart) and kept as a ring link, in turn in the atom's two
// slots, which an atom of two ring bonds fills once each.
// On the buffers' own pointers: a byte store may alias any vector's
// pointer, which would be loaded again after each.
void add_ring_bond(std::uint8_t* ring_degree, Neighbours::Entry* ring_links, AtomIndex a, AtomIndex other,
                   BondIndex b) {
  std::uint8_t& degree = ring_degree[a];
  ring_links[2 * std::size_t{a} + (degree & 1U)] = {other, b};
  degree = static_cast<std::uint8_t>(degree + (degree != UINT8_MAX));
}

// A bond lies on a ring unless it is a bridge (iterative low-link search).
void mark_bridges(Molecule& molecule, const Neighbours& neighbours, RingSearch& search) {
  const std::size_t n = molecule.atoms.size();
  search.order_and_low.assign(2 * n, 0);
  std::uint32_t* order = search.order_and_low.data();
  std::uint32_t* low = search.order_and_low.data() + n;
  std::uint32_t counter = 0;
  std::vector<RingSearch::Frame>& stack = search.stack;
  for (Bond& bond : molecule.bonds) bond.in_ring = true;
  for (Atom& atom : molecule.atoms) atom.in_ring = false;
  for (AtomIndex root = 0; root < n; ++root) {
    if (order[root] != 0) continue;
    order[root] = low[root] = ++counter;
    stack.push_back({root, UINT32_MAX, 0});
    while (!stack.empty()) {
      // The atom's neighbours up to the next one not yet visited, in one
      // loop: the frame is reloaded only when the search steps.
      RingSearch::Frame& frame = stack.back();
      const auto around = neighbours.of(frame.atom);
      std::uint32_t lowest = low[frame.atom];
      AtomIndex unvisited = UINT32_MAX;
      BondIndex via = UINT32_MAX;
      while (frame.next < around.size()) {
        const auto [next, bond] = around[frame.next++];
        if (bond == frame.via) continue;
        if (order[next] == 0) {
          unvisited = next;
          via = bond;
          break;
        }
        lowest = std::min(lowest, order[next]);
      }
      low[frame.atom] = lowest;
      if (unvisited != UINT32_MAX) {
        order[unvisited] = low[unvisited] = ++counter;
        stack.push_back({unvisited, via, 0});
        continue;
      }
      const RingSearch::Frame done = frame;
      stack.pop_back();
      if (stack.empty()) continue;
      const AtomIndex parent = stack.back().atom;
      low[parent] = std::min(low[parent], low[done.atom]);
      if (low[done.atom] > order[parent]) molecule.bonds[done.via].in_ring = false;
    }
  }
  search.ring_degree.assign(n, 0);
  search.ring_bonds = 0;
  for (BondIndex b = 0; b < molecule.bonds.size(); ++b) {
    const Bond& bond = molecule.bonds[b];
    if (!bond.in_ring) continue;
    ++search.ring_bonds;
    molecule.atoms[bond.begin].in_ring = true;
    molecule.atoms[bond.end].in_ring = true;
    add_ring_bond(search.ring_degree.data(), search.ring_links.data(), bond.begin, bond.end, b);
    add_ring_bond(search.ring_degree.data(), search.ring_links.data(), bond.end, bond.begin, b);
  }
}

// The ring systems of the low-link search's ring bonds: atoms joined by
// them, each with bonds − atoms + 1 independent rings.
void join_ring_systems(const Molecule& molecule, RingSearch& search) {
  std::vector<AtomIndex>& system = search.system;
  std::vector<std::uint32_t>& needed = search.needed;
  system.resize(molecule.atoms.size());
  for (AtomIndex a = 0; a < system.size(); ++a) system[a] = a;
  needed.assign(molecule.atoms.size(), 0);
  const auto root = [&](AtomIndex a) {
    while (system[a] != a) a = system[a] = system[system[a]];
    return a;
  };
  for (const Bond& bond : molecule.bonds) {
    if (!bond.in_ring) continue;
    const AtomIndex x = root(bond.begin), y = root(bond.end);
    if (x == y) {
      ++needed[x];
    } else {
      system[x] = y;
      needed[y] += needed[x];
    }
  }
  for (AtomIndex a = 0; a < system.size(); ++a) {
    system[a] = root(a);
    if (system[a] == a && needed[a] > 0) search.systems.push_back(a);
  }
}

// The first atom of more than two ring bonds met from `start` along ring bonds.
AtomIndex branch_atom(const RingSearch& search, AtomIndex start) {
  AtomIndex at = start;
  BondIndex via = UINT32_MAX;
  while (search.ring_degree[at] == 2) step_along_ring(search, at, via);
  return at;
}


// Rings peeled off as ears: a chain of atoms with two ring bonds left whose
// end atoms are bonded, or are one atom, makes a ring with that bond, and
// the chain goes. In a system that peels apart so down to its last ring,
// the shortest cycles through a bond are the rings holding it, the smaller
// if two, both when as large: a cycle that takes a peeled chain instead of
// its closing bond is longer. So the search would keep the rings with a
// bond of their own or one shared with a ring not smaller, all of them, as
// the rings are independent. Peels every system of three or more rings at
// once and appends those rings to the candidates; returns false, with no
// candidate added, unless every such system peels apart and no bond lies
// in three rings.
bool peel_rings(const Molecule& molecule, const Neighbours& neighbours, RingSearch& search) {
  const std::size_t n = molecule.atoms.size();
  const std::vector<AtomIndex>& system_of = search.system;
  const std::vector<std::uint32_t>& needed = search.needed;
  const std::size_t first_ring = search.candidate_count;
  const auto fail = [&] {
    search.candidate_count = first_ring;
    return false;
  };
  Flags& live = search.live_bond;
  live.resize(molecule.bonds.size());
  for (BondIndex b = 0; b < molecule.bonds.size(); ++b) live[b] = molecule.bonds[b].in_ring;
  std::vector<std::uint8_t>& degree = search.live_degree;  // live ring bonds per atom
  degree.assign(search.ring_degree.begin(), search.ring_degree.begin() + static_cast<std::ptrdiff_t>(n));
  Flags& walked = search.walked;  // per atom: inside a chain found to be no ear
  walked.assign(n, false);
  // A stack of atoms to peel from, grown only: each atom enters once, with
  // two live ring bonds at the start or as its count drops to two.
  std::vector<AtomIndex>& seeds = search.seeds;
  if (seeds.size() < n) seeds.resize(n);
  std::size_t seed_count = 0;
  std::size_t rings_left = 0;
  for (const AtomIndex system : search.systems) {
    if (needed[system] > 2) rings_left += needed[system];
  }
  // By masks, as a branch per atom on its ring bonds mispredicts. A ring
  // atom's system entry is its representative, whose count is this
  // molecule's; other atoms read a stale count, which the mask discards.
  unsigned saturated = 0;
  for (AtomIndex a = 0; a < n; ++a) {
    const unsigned on_rings = degree[a] >= 2;
    const unsigned peeled_system = needed[system_of[a]] > 2;
    const unsigned peeling = on_rings & peeled_system;
    saturated |= peeling & (degree[a] == UINT8_MAX);
    seeds[seed_count] = a;
    seed_count += peeling & (degree[a] == 2);
  }
  if (saturated) return fail();  // a saturated count cannot go down
  // The live ring bond from `at` other than `via`, and its other atom. An
  // atom of two ring bonds has both live whenever a walk reaches it, as a
  // chain goes whole, so its links tell without a scan.
  const auto step = [&](AtomIndex at, BondIndex via) {
    if (search.ring_degree[at] == 2) return next_on_ring(search, at, via);
    for (const Neighbours::Entry& entry : neighbours.of(at)) {
      if (live[entry.second] && entry.second != via) return entry;
    }
    return Neighbours::Entry{UINT32_MAX, UINT32_MAX};
  };
  while (seed_count > 0) {
    const AtomIndex seed = seeds[--seed_count];
    if (degree[seed] != 2 || walked[seed]) continue;
    // To one end of the seed's chain, then from there to the other end.
    Neighbours::Entry end = step(seed, UINT32_MAX);
    while (end.first != seed && degree[end.first] == 2) end = step(end.first, end.second);
    Candidate& ring = search.next_candidate();
    if (end.first == seed) {  // a last ring, alone
      Neighbours::Entry at{seed, UINT32_MAX};
      do {
        ring.atoms.push_back(at.first);
        degree[at.first] = 0;
        at = step(at.first, at.second);
        ring.bonds.push_back(at.second);
      } while (at.first != seed);
      for (const BondIndex b : ring.bonds) live[b] = false;
      --rings_left;
      continue;
    }
    const AtomIndex first = end.first;
    const Bond& into = molecule.bonds[end.second];
    Neighbours::Entry at{into.begin == first ? into.end : into.begin, end.second};
    ring.atoms.push_back(first);
    ring.bonds.push_back(at.second);
    while (degree[at.first] == 2) {
      ring.atoms.push_back(at.first);
      at = step(at.first, at.second);
      ring.bonds.push_back(at.second);
    }
    const AtomIndex last = at.first;
    const std::size_t chain_atoms = ring.atoms.size();  // `first` and the chain's own atoms
    const std::size_t chain_bonds = ring.bonds.size();
    if (last != first) {
      BondIndex closing = UINT32_MAX;
      for (const auto& [next, bond] : neighbours.of(last)) {
        if (next == first && live[bond]) closing = bond;
      }
      if (closing == UINT32_MAX) {  // no ear yet, but it may grow into one
        for (std::size_t k = 1; k < chain_atoms; ++k) walked[ring.atoms[k]] = true;
        --search.candidate_count;
        continue;
      }
      ring.atoms.push_back(last);
      ring.bonds.push_back(closing);
    }
    for (std::size_t k = 1; k < chain_atoms; ++k) degree[ring.atoms[k]] = 0;
    for (std::size_t k = 0; k < chain_bonds; ++k) live[ring.bonds[k]] = false;
    --rings_left;
    for (const AtomIndex a : {first, last}) {
      if (--degree[a] == 2) seeds[seed_count++] = a;
    }
  }
  if (rings_left != 0) return fail();
  // The rings at each bond, two at most; then those the search would find.
  std::vector<std::uint32_t>& holders = search.rings_at_bond;
  holders.assign(2 * molecule.bonds.size(), UINT32_MAX);
  const std::size_t last_ring = search.candidate_count;
  for (std::size_t r = first_ring; r < last_ring; ++r) {
    for (const BondIndex b : search.candidates[r].bonds) {
      std::uint32_t* held = &holders[2 * b];
      if (held[0] == UINT32_MAX) held[0] = static_cast<std::uint32_t>(r);
      else if (held[1] == UINT32_MAX) held[1] = static_cast<std::uint32_t>(r);
      else return fail();
    }
  }
  Flags& found = search.found_rings;
  found.assign(last_ring - first_ring, false);
  for (std::size_t r = first_ring; r < last_ring; ++r) {
    const std::size_t size = search.candidates[r].atoms.size();
    for (const BondIndex b : search.candidates[r].bonds) {
      const std::uint32_t other = holders[2 * b] == r ? holders[2 * b + 1] : holders[2 * b];
      if (other == UINT32_MAX || search.candidates[other].atoms.size() >= size) found[r - first_ring] = true;
    }
  }
  std::size_t kept = first_ring;
  for (std::size_t r = first_ring; r < last_ring; ++r) {
    if (found[r - first_ring]) std::swap(search.candidates[kept++], search.candidates[r]);
  }
  search.candidate_count = kept;
  return true;
}

}  // namespace

void mark_ring_members(Molecule& molecule, const WrittenMolecule& written, RingSearch& search) {
  // Each ring closure closes one cycle of the text's forest: it and the
  // forest's path between its atoms. The atoms joined by bonds marked so far
  // share one `top`, the highest of them, so that a path is walked only up
  // to where an earlier one marked it. An atom's forest parent comes before
  // it in the text, so of two atoms the later one is never the other's
  // ancestor and steps up.
  const std::size_t n = molecule.atoms.size();
  const std::size_t m = molecule.bonds.size();
  search.systems.clear();
  search.single_rings = false;
  // Grown only, with a slot past the last atom for the closures' writes, so
  // that the pass over the bonds below does not branch on the closure flag.
  if (search.tree_bond.size() <= n) search.tree_bond.resize(n + 1);
  if (search.system.size() <= n) search.system.resize(n + 1);
  if (search.ring_degree.size() <= n) search.ring_degree.resize(n + 1);
  if (search.ring_links.size() < 2 * n) search.ring_links.resize(2 * n);
  if (search.closures.size() < m) search.closures.resize(m);
  if (search.closure_marks.size() < m) search.closure_marks.resize(m);
  // The loops below work on the buffers' pointers, taken once: their byte
  // stores may alias any vector's pointer, which would be loaded again
  // after each.
  Bond* const bonds = molecule.bonds.data();
  Atom* const atoms = molecule.atoms.data();
  const WrittenMolecule::Ends* const ends = written.ends.data();
  BondIndex* const tree_bond = search.tree_bond.data();
  AtomIndex* const top = search.system.data();
  std::uint8_t* const ring_degree = search.ring_degree.data();
  Neighbours::Entry* const ring_links = search.ring_links.data();
  BondIndex* const closures = search.closures.data();
  // Each atom but the first of a part is the later atom of its one forest
  // bond, which sets up the atom's entries.
  std::size_t closure_count = 0;
  for (BondIndex b = 0; b < m; ++b) {
    const bool closure = ends[b].closure;
    closures[closure_count] = b;
    closure_count += closure;
    // Chosen by a mask: as a branch it mispredicts at every closure.
    const AtomIndex later = std::max(bonds[b].begin, bonds[b].end);
    const AtomIndex child = later ^ ((later ^ static_cast<AtomIndex>(n)) & (AtomIndex{0} - closure));
    tree_bond[child] = b;
    top[child] = child;
    ring_degree[child] = 0;
  }
  if (closure_count == 0) return;
  const std::span<const BondIndex> closed(closures, closure_count);
  if (m - closure_count + 1 == n) {  // one part, whose first atom is atom 0
    tree_bond[0] = UINT32_MAX;
    top[0] = 0;
    ring_degree[0] = 0;
  } else {  // the parts' first atoms are not known: every atom is set up
    for (AtomIndex a = 0; a < n; ++a) {
      tree_bond[a] = UINT32_MAX;
      top[a] = a;
      ring_degree[a] = 0;
    }
    for (BondIndex b = 0; b < m; ++b) {
      if (!ends[b].closure) tree_bond[std::max(bonds[b].begin, bonds[b].end)] = b;
    }
  }
  std::size_t ring_bonds = 0;
  const auto mark = [&](BondIndex b) {
    Bond& bond = bonds[b];
    bond.in_ring = true;
    ++ring_bonds;
    atoms[bond.begin].in_ring = true;
    atoms[bond.end].in_ring = true;
    add_ring_bond(ring_degree, ring_links, bond.begin, bond.end, b);
    add_ring_bond(ring_degree, ring_links, bond.end, bond.begin, b);
  };
  const auto highest = [&](AtomIndex a) {
    while (top[a] != a) a = top[a] = top[top[a]];
    return a;
  };
  std::uint32_t* const closure_marks = search.closure_marks.data();
  for (std::size_t c = 0; c < closed.size(); ++c) {
    const BondIndex closure = closed[c];
    const std::size_t marked_before = ring_bonds;
    mark(closure);
    AtomIndex x = highest(bonds[closure].begin), y = highest(bonds[closure].end);
    while (x != y) {
      if (x < y) std::swap(x, y);
      // A closure between two parts of the text is a bridge of its own.
      if (tree_bond[x] == UINT32_MAX) {
        mark_bridges(molecule, written.neighbours, search);
        join_ring_systems(molecule, search);
        return;
      }
      mark(tree_bond[x]);
      const Bond& bond = bonds[tree_bond[x]];
      const AtomIndex parent = bond.begin == x ? bond.end : bond.begin;
      top[x] = parent;
      x = highest(parent);
    }
    closure_marks[c] = static_cast<std::uint32_t>(ring_bonds - marked_before);
  }
  search.ring_bonds = ring_bonds;
  // A system's highest atom represents it, and each closure in it adds one
  // ring and the bonds its walk marked; only the representatives' counts
  // are kept.
  if (search.needed.size() < n) {
    search.needed.resize(n);
    search.ring_size.resize(n);
  }
  std::uint32_t* const needed = search.needed.data();
  std::uint32_t* const ring_size = search.ring_size.data();
  for (const BondIndex closure : closed) {
    const AtomIndex system = highest(bonds[closure].begin);
    needed[system] = 0;
    ring_size[system] = 0;
  }
  for (std::size_t c = 0; c < closed.size(); ++c) {
    const AtomIndex system = highest(bonds[closed[c]].begin);
    ring_size[system] += closure_marks[c];
    if (needed[system]++ == 0) search.systems.push_back(system);
  }
  search.single_rings = closed.size() == search.systems.size();
}

void find_rings(const Molecule& molecule, const Neighbours& neighbours, RingSearch& search, RingSet& rings) {
  rings.clear();
  rings.starts.push_back(0);
  search.candidate_count = 0;
  if (search.systems.empty()) return;
  // Every system a single ring, the most common case: the ring's lowest atom
  // is its system's representative, the forest's highest, and its size was
  // counted as its closure marked it, so the rings are put in order first
  // and then walked straight into the set.
  if (search.single_rings) {
    std::vector<std::uint64_t>& keys = search.single_keys;
    keys.clear();
    for (const AtomIndex system : search.systems) {
      keys.push_back((std::uint64_t{search.ring_size[system]} << 32) | system);
    }
    sort_rings(keys, std::less<>());
    for (const std::uint64_t key : keys) {
      plain_ring(search, static_cast<AtomIndex>(key), rings.atoms, rings.bonds);
      rings.starts.push_back(static_cast<std::uint32_t>(rings.atoms.size()));
    }
    return;
  }
  // Ring systems, as ring membership found them, are solved each on its own.
  const std::size_t n = molecule.atoms.size();
  const std::vector<std::uint32_t>& needed = search.needed;
  constexpr std::size_t paths_per_bond = 8;
  // Atoms visited and kept in the search for candidates; past it, huge
  // fused systems go on with the rings found so far.
  constexpr std::size_t work_budget = 20'000'000;
  // Systems of two rings skip the search only when the budget cannot run
  // out, so that the other systems search as far as they would anyway.
  const bool budget_holds = (4 * paths_per_bond + 1) * n * search.ring_bonds < work_budget;
  // Systems of one or two rings, and those that peel apart: every candidate
  // is a distinct ring of the set.
  const auto find_lowest = [&](std::size_t from) {
    for (std::size_t c = from; c < search.candidate_count; ++c) {
      Candidate& candidate = search.candidates[c];
      candidate.lowest = *std::min_element(candidate.atoms.begin(), candidate.atoms.end());
    }
  };
  bool searched = false;  // some system needs the search
  bool peeled = false;    // some system may peel apart
  for (const AtomIndex system : search.systems) {
    if (needed[system] == 1) {
      Candidate& ring = search.next_candidate();
      plain_ring(search, system, ring.atoms, ring.bonds);
      ring.lowest = *std::min_element(ring.atoms.begin(), ring.atoms.end());
    } else if (needed[system] == 2 && budget_holds) {
      const std::size_t first = search.candidate_count;
      two_ring_system(molecule, neighbours, branch_atom(search, system), search);
      find_lowest(first);
    } else if (budget_holds) {
      peeled = true;
    } else {
      searched = true;
    }
  }
  std::vector<AtomIndex>& system_of = search.system;
  if (peeled) {
    for (AtomIndex a = 0; a < n; ++a) system_of[a] = system_of[system_of[a]];
    const std::size_t first = search.candidate_count;
    if (peel_rings(molecule, neighbours, search)) find_lowest(first);
    else searched = true;
  }
  const std::size_t searched_from = search.candidate_count;
  std::vector<RingSearch::Chosen>& chosen = search.chosen;
  chosen.clear();
  const auto choose = [&](Candidate& candidate) {
    chosen.push_back({(std::uint64_t{candidate.atoms.size()} << 32) | candidate.lowest, &candidate});
  };
  // In the final order by size and atoms, of which the lowest tells rings of
  // different systems apart: only rings of one system compare their atoms.
  const auto write_chosen = [&] {
    const auto before = [](const RingSearch::Chosen& x, const RingSearch::Chosen& y) {
      if (x.key != y.key) return x.key < y.key;
      return sorted_atoms(*x.candidate) < sorted_atoms(*y.candidate);
    };
    sort_rings(chosen, before);
    for (const RingSearch::Chosen& choice : chosen) {
      const Candidate& candidate = *choice.candidate;
      rings.atoms.insert(rings.atoms.end(), candidate.atoms.begin(), candidate.atoms.end());
      rings.bonds.insert(rings.bonds.end(), candidate.bonds.begin(), candidate.bonds.end());
      rings.starts.push_back(static_cast<std::uint32_t>(rings.atoms.size()));
    }
  };
  if (!searched) {
    for (std::size_t c = 0; c < searched_from; ++c) choose(search.candidates[c]);
    write_chosen();
    return;
  }
  // The other systems' candidates: the shortest cycles through their bonds.
  for (AtomIndex a = 0; a < n; ++a) system_of[a] = system_of[system_of[a]];
  search.distance.assign(n, UINT32_MAX);
  search.covered.assign(molecule.bonds.size(), false);
  std::size_t work = 0;
  for (BondIndex b = 0; b < molecule.bonds.size(); ++b) {
    if (!molecule.bonds[b].in_ring) continue;
    const std::uint32_t rings_needed = needed[system_of[molecule.bonds[b].begin]];
    if (rings_needed == 1 || (rings_needed == 2 && budget_holds)) continue;
    // Every cycle through a bond runs along its whole chain, so the bonds of
    // one chain have the same shortest cycles: once all of them are found
    // from one bond, the chain's other bonds would find them again. Only
    // while the budget holds, so that it runs out where it would.
    if (budget_holds && search.covered[b]) continue;
    if (work < work_budget) {
      const std::size_t found = shortest_cycles(molecule, neighbours, b, paths_per_bond, search, work);
      if (budget_holds && found < paths_per_bond) {
        mark_chain(search, molecule.bonds[b], b, search.covered);
      }
    }
  }
  for (std::size_t c = 0; c < searched_from; ++c) choose(search.candidates[c]);
  const auto candidates = std::span(search.candidates).subspan(searched_from, search.candidate_count - searched_from);
  // Ordered and made unique by pointer, so that no candidate moves.
  std::vector<Candidate*>& ordered = search.ordered;
  ordered.clear();
  for (Candidate& candidate : candidates) {
    candidate.lowest = sorted_atoms(candidate).front();
    candidate.sorted_bonds = candidate.bonds;
    std::sort(candidate.sorted_bonds.begin(), candidate.sorted_bonds.end());
    candidate.system = system_of[candidate.atoms.front()];
    ordered.push_back(&candidate);
  }
  std::sort(ordered.begin(), ordered.end(), [](const Candidate* x, const Candidate* y) {
    if (x->system != y->system) return x->system < y->system;
    if (x->atoms.size() != y->atoms.size()) return x->atoms.size() < y->atoms.size();
    if (x->sorted_atoms != y->sorted_atoms) return x->sorted_atoms < y->sorted_atoms;
    return x->sorted_bonds < y->sorted_bonds;
  });
  // Duplicates differ at most in where their ring order starts and its
  // direction, which the ring set's users do not read.
  std::size_t unique = 0;
  for (std::size_t c = 0; c < ordered.size(); ++c) {
    if (unique > 0 && ordered[c]->sorted_bonds == ordered[unique - 1]->sorted_bonds) continue;
    ordered[unique++] = ordered[c];
  }
  // Per system, smallest first: a ring joins when independent of the
  // smaller ones (then it is in the set if still needed, or a symmetric
  // equal of one of its own size); rings larger than the last one needed
  // stay out.
  std::vector<std::uint32_t>& bit_of = search.bit_of;
  bit_of.assign(molecule.bonds.size(), 0);
  std::vector<std::uint64_t>& row = search.row;
  std::vector<std::uint64_t>& smaller = search.smaller;
  std::vector<std::uint64_t>& same_size = search.same_size;
  for (std::size_t first = 0; first < unique;) {
    const AtomIndex system = ordered[first]->system;
    std::size_t last = first;
    while (last < unique && ordered[last]->system == system) ++last;
    std::uint32_t bits = 0;
    for (std::size_t c = first; c < last; ++c) {
      for (const BondIndex b : ordered[c]->bonds) bit_of[b] = UINT32_MAX;
    }
    for (std::size_t c = first; c < last; ++c) {
      for (const BondIndex b : ordered[c]->bonds) {
        if (bit_of[b] == UINT32_MAX) bit_of[b] = bits++;
      }
    }
    const std::size_t words = (bits + 63) / 64;
    smaller.clear();
    same_size.clear();
    std::size_t rank = 0;
    std::size_t group_size = 0;
    for (std::size_t c = first; c < last; ++c) {
      Candidate& candidate = *ordered[c];
      if (candidate.atoms.size() != group_size) {
        if (rank >= needed[system]) break;
        smaller.insert(smaller.end(), same_size.begin(), same_size.end());
        same_size.clear();
        group_size = candidate.atoms.size();
      }
      row.assign(words, 0);
      for (const BondIndex b : candidate.bonds) row[bit_of[b] / 64] |= std::uint64_t{1} << (bit_of[b] % 64);
      reduce(row, smaller);
      if (is_zero(row)) continue;
      reduce(row, same_size);
      if (!is_zero(row)) {
        if (rank >= needed[system]) continue;
        same_size.insert(same_size.end(), row.begin(), row.end());
        ++rank;
      }
      choose(candidate);
    }
    first = last;
  }
  write_chosen();
}

}  // namespace pirovex::chemistry::reading
