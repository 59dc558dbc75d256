// Kekulisation: every aromatic bond becomes single or double so that each
// atom that needs one more bond gets exactly one double bond. A perfect
// matching of the needy atoms over the aromatic bonds, found by a search
// that always extends the atom with the fewest choices, within a work
// budget so that large fused systems cannot stall the reading.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "chemistry/reading_stages.hpp"
#include "molecule/elements.hpp"

namespace pirovex::chemistry::reading {

namespace {

enum Need : std::uint8_t { not_involved, needs_double, may_take_double };

// A bond's order as the toolkit counts it here, by the bond's type: an
// aromatic bond one, and a dative bond one at both ends. A lookup, where
// tests of the type mispredict.
constexpr std::array<std::uint8_t, 18> counted_order = [] {
  std::array<std::uint8_t, 18> orders{};
  for (const BondType type : {BondType::single, BondType::double_bond, BondType::triple, BondType::quadruple}) {
    orders[static_cast<std::size_t>(type)] = static_cast<std::uint8_t>(half_order(type) / 2);
  }
  orders[static_cast<std::size_t>(BondType::aromatic)] = 1;
  orders[static_cast<std::size_t>(BondType::dative)] = 1;
  return orders;
}();

// Atoms scanned for one connected part; past it the search gives up as a failure.
constexpr std::size_t work_budget = 50'000'000;

class Matching {
 public:
  Matching(Molecule& molecule, KekulisationWork& work)
      : molecule_(molecule),
        need_(work.need),
        starts_(work.starts),
        entries_(work.entries),
        partner_bond_(work.partner_bond),
        work_(work) {
    // Each atom's list is filled from its end backwards, the bonds taken
    // last first, so that the lists come in bond order.
    const std::size_t n = molecule.atoms.size();
    starts_.assign(n + 1, 0);
    for (const BondIndex b : work.aromatic) {
      const Bond& bond = molecule.bonds[b];
      if (!usable(bond)) continue;
      ++starts_[bond.begin];
      ++starts_[bond.end];
    }
    for (std::size_t a = 1; a <= n; ++a) starts_[a] += starts_[a - 1];
    entries_.resize(starts_[n]);
    for (auto b = work.aromatic.rbegin(); b != work.aromatic.rend(); ++b) {
      const Bond& bond = molecule.bonds[*b];
      if (!usable(bond)) continue;
      entries_[--starts_[bond.begin]] = {bond.end, *b};
      entries_[--starts_[bond.end]] = {bond.begin, *b};
    }
    partner_bond_.assign(n, UINT32_MAX);
  }

  // Depth first over the needy atom with the fewest free partners, needy
  // partners before optional ones; an explicit stack, so that a long
  // chain of rings cannot exhaust the thread's stack.
  // Matches the needy atoms of every connected part on its own, each
  // searched from its first needy atom.
  bool solve() {
    Flags& seen = work_.seen;
    seen.assign(need_.size(), false);
    std::vector<AtomIndex>& part = work_.part;
    for (const AtomIndex start : work_.needy) {
      if (seen[start]) continue;
      part.assign(1, start);
      seen[start] = true;
      for (std::size_t head = 0; head < part.size(); ++head) {
        for (std::uint32_t k = starts_[part[head]]; k < starts_[part[head] + 1]; ++k) {
          const AtomIndex next = entries_[k].first;
          if (seen[next]) continue;
          seen[next] = true;
          part.push_back(next);
        }
      }
      if (!solve_part(part)) return false;
    }
    return true;
  }

  bool solve_part(const std::vector<AtomIndex>& part) {
    std::vector<KekulisationWork::Frame>& stack = work_.stack;
    stack.clear();
    std::size_t work = 0;
    bool descend = true;
    while (true) {
      if (descend) {
        AtomIndex best = UINT32_MAX;
        std::size_t best_choices = SIZE_MAX;
        for (std::size_t p = 0; p < part.size() && best_choices > 1; ++p) {
          const AtomIndex a = part[p];
          if (need_[a] != needs_double || !free(a)) continue;
          const std::size_t count = choices(a);
          if (count < best_choices) {
            best = a;
            best_choices = count;
          }
        }
        work += part.size();
        if (work > work_budget) return false;
        if (best == UINT32_MAX) return true;
        if (best_choices > 0) stack.push_back({best, starts_[best], 0, UINT32_MAX});
        else if (stack.empty()) return false;
      }
      KekulisationWork::Frame& frame = stack.back();
      if (frame.chosen != UINT32_MAX) {
        const Bond& bond = molecule_.bonds[frame.chosen];
        partner_bond_[bond.begin] = partner_bond_[bond.end] = UINT32_MAX;
        frame.chosen = UINT32_MAX;
      }
      for (; frame.pass < 2 && frame.chosen == UINT32_MAX; ++frame.pass) {
        const Need wanted = frame.pass == 0 ? needs_double : may_take_double;
        while (frame.next < starts_[frame.atom + 1]) {
          const auto [other, bond] = entries_[frame.next++];
          if (!free(other) || need_[other] != wanted) continue;
          partner_bond_[frame.atom] = partner_bond_[other] = bond;
          frame.chosen = bond;
          break;
        }
        if (frame.chosen == UINT32_MAX) frame.next = starts_[frame.atom];
        else break;
      }
      descend = frame.chosen != UINT32_MAX;
      if (!descend) {
        stack.pop_back();
        if (stack.empty()) return false;
      }
    }
  }

  // A matched bond is the partner of both its atoms.
  void apply() {
    for (const BondIndex b : work_.aromatic) {
      Bond& bond = molecule_.bonds[b];
      bond.type = partner_bond_[bond.begin] == b ? BondType::double_bond : BondType::single;
    }
  }

 private:
  bool usable(const Bond& bond) const {
    return bond.type == BondType::aromatic && need_[bond.begin] != not_involved && need_[bond.end] != not_involved;
  }

  bool free(AtomIndex a) const { return partner_bond_[a] == UINT32_MAX; }

  std::size_t choices(AtomIndex a) const {
    std::size_t count = 0;
    for (std::uint32_t k = starts_[a]; k < starts_[a + 1]; ++k) count += free(entries_[k].first);
    return count;
  }

  Molecule& molecule_;
  std::vector<std::uint8_t>& need_;
  std::vector<std::uint32_t>& starts_;
  std::vector<std::pair<AtomIndex, BondIndex>>& entries_;
  std::vector<BondIndex>& partner_bond_;
  KekulisationWork& work_;
};

}  // namespace

std::optional<ReadingError> kekulise(Molecule& molecule, const WrittenMolecule& written, KekulisationWork& work) {
  const std::size_t n = molecule.atoms.size();
  // Per atom: aromatic bonds, then the bond total (aromatic ones counting
  // one); its degree is its neighbours'.
  work.counts.assign(2 * n, 0);
  std::uint32_t* aromatic_bonds = work.counts.data();
  std::uint32_t* total = work.counts.data() + n;
  std::vector<BondIndex>& aromatic = work.aromatic;
  aromatic.clear();
  for (BondIndex b = 0; b < molecule.bonds.size(); ++b) {
    const Bond& bond = molecule.bonds[b];
    const bool is_aromatic = bond.type == BondType::aromatic;
    if (is_aromatic) aromatic.push_back(b);
    const std::uint32_t counted = counted_order[static_cast<std::size_t>(bond.type)];
    total[bond.begin] += counted;
    total[bond.end] += counted;
    aromatic_bonds[bond.begin] += is_aromatic;
    aromatic_bonds[bond.end] += is_aromatic;
  }
  if (aromatic.empty()) return std::nullopt;
  std::vector<std::uint8_t>& need = work.need;
  std::vector<AtomIndex>& needy = work.needy;
  needy.clear();
  need.assign(n, not_involved);
  for (AtomIndex a = 0; a < n; ++a) {
    if (aromatic_bonds[a] == 0) continue;
    const Atom& atom = molecule.atoms[a];
    if (atom.atomic_number == 0) {
      need[a] = may_take_double;
      continue;
    }
    const AllowedValences allowed = allowed_valences(atom.atomic_number, atom.formal_charge);
    if (allowed.any) continue;
    const int sbo = static_cast<int>(total[a]) + atom.hydrogens + atom.radical_electrons;
    int valence = allowed.default_valence();
    if (sbo > valence) {
      for (const std::uint8_t candidate : allowed.listed) {
        if (candidate >= sbo) {
          valence = candidate;
          break;
        }
      }
    }
    if (static_cast<int>(written.neighbours.of(a).size()) + atom.hydrogens >= valence) continue;
    if (valence == sbo + 1) {
      need[a] = needs_double;
      needy.push_back(a);
    }
  }
  Matching matching(molecule, work);
  if (!matching.solve()) {
    return ReadingError{written.atoms[needy.front()].position,
                        "cannot kekulise: the aromatic atoms take no alternation of single and double bonds"};
  }
  matching.apply();
  return std::nullopt;
}

}  // namespace pirovex::chemistry::reading
