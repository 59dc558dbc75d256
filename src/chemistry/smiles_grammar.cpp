// The SMILES grammar of the faithful reading: organic subset and bracket
// atoms, bonds, ring closures, branches and dots, as the reference toolkit
// reads them, into atoms and bonds with the hydrogens that the text writes
// as atoms folded into their neighbour where the toolkit folds them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chemistry/neighbours.hpp"
#include "chemistry/reading_stages.hpp"
#include "molecule/elements.hpp"

namespace pirovex::chemistry::reading {

namespace {

// The bond symbols; `none` when the text writes no symbol.
enum Symbol : std::uint8_t { none, single, double_bond, triple, quadruple, aromatic, up, down, to_right, to_left };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

ReadingError error_at(std::size_t position, std::string reason) { return {position, std::move(reason)}; }

// The one-letter atoms outside brackets by their byte: atomic number + 1,
// with the top bit for an aromatic (lower-case) symbol; 0 for no atom. A
// lookup, where a switch's jump mispredicts on nearly every atom.
constexpr std::array<std::uint8_t, 256> organic_subset = [] {
  std::array<std::uint8_t, 256> table{};
  const auto set = [&](char symbol, std::uint8_t atomic_number, bool aromatic) {
    table[static_cast<unsigned char>(symbol)] = static_cast<std::uint8_t>((atomic_number + 1) | (aromatic ? 0x80 : 0));
  };
  set('*', 0, false);
  set('B', element::boron, false);
  set('C', element::carbon, false);
  set('N', element::nitrogen, false);
  set('O', element::oxygen, false);
  set('P', element::phosphorus, false);
  set('S', element::sulfur, false);
  set('F', element::fluorine, false);
  set('I', element::iodine, false);
  set('b', element::boron, true);
  set('c', element::carbon, true);
  set('n', element::nitrogen, true);
  set('o', element::oxygen, true);
  set('p', element::phosphorus, true);
  set('s', element::sulfur, true);
  return table;
}();

// Bond types of the bond symbols, by Symbol and by whether both atoms are
// aromatic: an unwritten bond is single unless they are. A lookup, where a
// test mispredicts on every other bond of a text with aromatic rings.
constexpr std::array<std::array<BondType, 2>, 10> type_of_symbol = [] {
  constexpr std::array<BondType, 10> written{
      BondType::single,   BondType::single, BondType::double_bond, BondType::triple, BondType::quadruple,
      BondType::aromatic, BondType::single, BondType::single,      BondType::dative, BondType::dative,
  };
  std::array<std::array<BondType, 2>, 10> types{};
  for (std::size_t symbol = 0; symbol < written.size(); ++symbol) types[symbol] = {written[symbol], written[symbol]};
  types[none][1] = BondType::aromatic;
  return types;
}();
using Ends = WrittenMolecule::Ends;
constexpr std::array<Ends::Direction, 10> direction_of_symbol{
    Ends::none, Ends::none, Ends::none, Ends::none, Ends::none, Ends::none, Ends::up, Ends::down, Ends::none, Ends::none,
};

// `Cl` and `Br` by their first byte: the pair of bytes that writes them.
constexpr std::array<std::uint16_t, 256> two_letter_pair = [] {
  std::array<std::uint16_t, 256> table{};
  table['C'] = 'C' << 8 | 'l';
  table['B'] = 'B' << 8 | 'r';
  return table;
}();

// The records of the atoms outside brackets, by the byte that ends their
// symbol: `Cl` and `Br` under `l` and `r`, which write no atom alone. The
// loop copies one instead of assembling it field by field on the stack.
constexpr std::array<Atom, 256> unbracketed_atom = [] {
  std::array<Atom, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    if (const std::uint8_t entry = organic_subset[byte]) {
      table[byte].atomic_number = static_cast<std::uint8_t>((entry & 0x7f) - 1);
      table[byte].aromatic = (entry & 0x80) != 0;
    }
  }
  table['l'].atomic_number = element::chlorine;
  table['r'].atomic_number = element::bromine;
  return table;
}();

class Grammar {
 public:
  Grammar(std::string_view text, Molecule& molecule, WrittenMolecule& written)
      : text_(text), molecule_(molecule), written_(written) {}

  // The atoms and bonds are written through pointers into the drafts, as
  // long as the text (no text has more atoms or bonds than bytes: each atom
  // takes a byte, each ring bond two), so that the loop neither grows
  // vectors nor reloads their ends after each store.
  std::optional<ReadingError> run() {
    const std::size_t length = text_.size();
    if (length == 0) return error_at(0, "empty text");
    if (written_.draft_atoms.size() < length) {
      written_.draft_atoms.resize(length);
      written_.draft_bonds.resize(length);
      written_.atoms.resize(length);
      written_.ends.resize(length);
    }
    Atom* const atoms = written_.draft_atoms.data();
    Bond* const bonds = written_.draft_bonds.data();
    WrittenAtom* const facts = written_.atoms.data();
    Ends* const ends = written_.ends.data();
    // Each atom's bonds, counted as they are made, for its neighbour list.
    std::uint32_t* const counts = written_.neighbours.counts(length);
    AtomIndex atom_count = 0;
    BondIndex bond_count = 0;
    bool directional = false;
    bool aromatic_written = false;
    // `aromatic`: both atoms written aromatic. The callers count the bond
    // at its atoms: a new atom's count starts at its bond to the one before.
    const auto add_bond = [&](AtomIndex from, AtomIndex to, Symbol symbol, bool aromatic, std::size_t from_key,
                              std::size_t to_key, bool closure) {
      Bond& bond = bonds[bond_count];
      Ends& bond_ends = ends[bond_count];
      bond = {from, to, type_of_symbol[symbol][aromatic], false};
      bond_ends = {from_key, to_key, direction_of_symbol[symbol], closure};
      // Turned in place, once written: a bond built and turned before it is
      // written is assembled on the stack.
      if (symbol == to_left) {
        std::swap(bond.begin, bond.end);
        std::swap(bond_ends.begin_key, bond_ends.end_key);
      }
      ++bond_count;
    };

    const char* const s = text_.data();
    constexpr AtomIndex no_atom = implicit_hydrogen;
    AtomIndex previous = no_atom;
    // Whether `previous` is written aromatic, kept beside it so that the
    // bond to the next atom takes its type without loading the facts.
    bool previous_aromatic = false;
    Symbol bond = none;
    std::size_t bond_position = 0;
    bool after_branch_open = false;
    // Ring numbers 0-9 by their digit, an atom of implicit_hydrogen marking
    // one closed; the others in written_.open_rings.
    std::array<WrittenMolecule::OpenRing, 10> digit_rings;
    digit_rings.fill({0, no_atom, 0, none});
    int open_digits = 0;
    // A second bond between two atoms can only come from a closure; the full
    // search at the end runs only when a closure is at an earlier atom than
    // the one read last, joins that atom to one it is bonded to already (the
    // atom it follows or its first closure's), or is its third.
    AtomIndex parent = no_atom;         // the atom the one read last follows
    AtomIndex first_opener = no_atom;   // its first closure's other atom
    std::uint32_t closures_here = 0;
    // An atom outside brackets: `record` the byte its record is kept under,
    // `start` where it is written, `symbol` and `bond_key` the bond to the
    // atom before it, if there is one.
    const auto unbracketed = [&](unsigned char record, bool aromatic, std::size_t start, Symbol symbol,
                                 std::size_t bond_key) {
      atoms[atom_count] = unbracketed_atom[record];
      facts[atom_count] = {start, false, aromatic, false};
      counts[atom_count] = previous != no_atom ? 1 : 0;
      aromatic_written |= aromatic;
      if (previous != no_atom) {
        add_bond(previous, atom_count, symbol, previous_aromatic & aromatic, bond_key, start, false);
        ++counts[previous];
      }
      parent = previous;
      first_opener = no_atom;
      closures_here = 0;
      previous = atom_count++;
      previous_aromatic = aromatic;
    };
    std::size_t at = 0;
    while (at < length) {
      const auto c = static_cast<unsigned char>(s[at]);
      const std::size_t start = at;
      // The atoms outside brackets, most of any text. Both bytes are
      // compared at once: a test on `c` alone would mispredict on every carbon.
      if (const std::uint8_t entry = organic_subset[c]) {
        const auto next = static_cast<unsigned char>(at + 1 < length ? s[at + 1] : '\0');
        const bool two_letters = (c << 8 | next) == two_letter_pair[c];
        const bool aromatic = (entry & 0x80) != 0;
        at += two_letters ? 2 : 1;
        unbracketed(two_letters ? next : c, aromatic, start, bond, bond == none ? start : bond_position);
        bond = none;
        after_branch_open = false;
        continue;
      }
      // Every other byte is dispatched once, by one switch.
      at_ = at;
      switch (c) {
        case '-':
        case '<':
        case '=':
        case '#':
        case '$':
        case ':':
        case '/':
        case '\\': {
          const std::optional<Symbol> symbol = bond_symbol();
          if (!symbol) return unexpected(start);
          at = at_;
          if (bond != none) return error_at(start, "two bond symbols in a row");
          if (previous == no_atom) return error_at(start, "a bond symbol with no atom before it");
          bond = *symbol;
          bond_position = start;
          directional |= bond == up || bond == down;
          aromatic_written |= bond == aromatic;
          after_branch_open = false;
          continue;
        }
        case '(':
          if (previous == no_atom || bond != none) return error_at(at, "a branch must follow an atom");
          if (after_branch_open) return error_at(at, "a branch cannot open a branch");
          {
            // A branch of one atom outside brackets, `(C)` or `(=O)`, half
            // of all branches: taken in one step, not byte by byte. Its
            // bytes are read without a branch: past the end, the last byte
            // stands in, which cannot make the pattern.
            const auto byte_at = [&](std::size_t k) { return s[std::min(k, length - 1)]; };
            const bool doubled = byte_at(at + 1) == '=';
            const std::size_t symbol_at = at + (doubled ? 2 : 1);
            const auto byte = static_cast<unsigned char>(byte_at(symbol_at));
            const char close = byte_at(symbol_at + 1);
            const std::uint8_t entry = organic_subset[byte];
            if (close == ')' && entry != 0) {
              const AtomIndex branch_from = previous;
              const bool branch_from_aromatic = previous_aromatic;
              unbracketed(byte, (entry & 0x80) != 0, symbol_at, doubled ? double_bond : none,
                          doubled ? at + 1 : symbol_at);
              previous = branch_from;
              previous_aromatic = branch_from_aromatic;
              at = symbol_at + 2;
              continue;
            }
          }
          written_.branches.push_back(previous);
          after_branch_open = true;
          ++at;
          continue;
        case ')':
          if (written_.branches.empty()) return error_at(at, "')' closes no branch");
          if (bond != none) return error_at(bond_position, "a bond symbol with no atom after it");
          if (after_branch_open) return error_at(at, "an empty branch");
          previous = written_.branches.back();
          previous_aromatic = facts[previous].written_aromatic;
          written_.branches.pop_back();
          ++at;
          continue;
        case '.':
          if (previous == no_atom || bond != none || after_branch_open) {
            return error_at(at, "'.' must stand between atoms");
          }
          previous = no_atom;
          ++at;
          continue;
        case '[': {
          std::optional<ReadingError> failure;
          const std::optional<WrittenAtom> written = bracket_atom(atoms[atom_count], atom_count, failure);
          if (failure) return failure;
          at = at_;
          facts[atom_count] = *written;
          counts[atom_count] = previous != no_atom ? 1 : 0;
          aromatic_written |= written->written_aromatic;
          if (previous != no_atom) {
            add_bond(previous, atom_count, bond, previous_aromatic & written->written_aromatic,
                     bond == none ? start : bond_position, start, false);
            ++counts[previous];
          }
          parent = previous;
          first_opener = no_atom;
          closures_here = 0;
          previous = atom_count++;
          previous_aromatic = written->written_aromatic;
          bond = none;
          after_branch_open = false;
          continue;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
        case '%': break;
        default: return unexpected(start);
      }
      if (previous == no_atom || after_branch_open) return error_at(at, "a ring closure with no atom before it");
      const std::optional<std::uint32_t> number = ring_number();
      at = at_;
      if (!number) return error_at(start, "a malformed ring closure number");
      auto& open = written_.open_rings;
      const bool by_digit = *number < digit_rings.size();
      WrittenMolecule::OpenRing* found = nullptr;
      if (by_digit) {
        if (digit_rings[*number].atom != no_atom) found = &digit_rings[*number];
      } else {
        const auto it = std::find_if(open.begin(), open.end(), [&](const auto& ring) { return ring.number == *number; });
        if (it != open.end()) found = &*it;
      }
      if (!found) {
        const WrittenMolecule::OpenRing opened{*number, previous, start, bond};
        if (by_digit) {
          digit_rings[*number] = opened;
          ++open_digits;
        } else {
          open.push_back(opened);
        }
      } else {
        const WrittenMolecule::OpenRing ring = *found;
        if (by_digit) {
          found->atom = no_atom;
          --open_digits;
        } else {
          // Open numbers are distinct, so their order does not matter.
          *found = open.back();
          open.pop_back();
        }
        // When both ends write a bond, the opening one counts.
        const Symbol symbol = ring.bond_symbol != none ? static_cast<Symbol>(ring.bond_symbol) : bond;
        if (ring.atom == previous) return error_at(start, "a ring closure bonds an atom to itself");
        check_second_bonds_ |= (previous != atom_count - 1) | (ring.atom == parent) | (ring.atom == first_opener) |
                               (closures_here >= 2);
        first_opener = closures_here == 0 ? ring.atom : first_opener;
        ++closures_here;
        add_bond(ring.atom, previous, symbol, facts[ring.atom].written_aromatic & previous_aromatic, ring.key, start, true);
        ++counts[ring.atom];
        ++counts[previous];
      }
      bond = none;
    }
    if (bond != none) return error_at(bond_position, "a bond symbol with no atom after it");
    if (!written_.branches.empty()) return error_at(length, "an unclosed branch");
    if (after_branch_open) return error_at(length, "an empty branch");
    if (open_digits != 0 || !written_.open_rings.empty()) return error_at(length, "an unclosed ring");
    if (previous == no_atom) return error_at(length, "the text ends after '.'");
    molecule_.atoms.assign(atoms, atoms + atom_count);
    molecule_.bonds.assign(bonds, bonds + bond_count);
    written_.neighbours.build_counted(molecule_);
    record_centres();
    // The hydrogens folded take their bonds with them.
    if (fold_hydrogens()) written_.neighbours.build(molecule_);
    if (check_second_bonds_) {
      if (std::optional<ReadingError> failure = second_bond()) return failure;
    }
    if (directional) record_double_bond_configurations();
    written_.aromatic_written = aromatic_written;
    return std::nullopt;
  }

 private:
  // The byte itself when printable ASCII, else its value, so that the
  // message stays valid UTF-8 whatever the text holds.
  ReadingError unexpected(std::size_t position) const {
    const auto byte = static_cast<unsigned char>(text_[position]);
    if (byte >= 0x20 && byte < 0x7f) {
      return error_at(position, "unexpected character '" + std::string(1, text_[position]) + "'");
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    return error_at(position, std::string("unexpected byte 0x") + digits[byte >> 4] + digits[byte & 0xf]);
  }

  std::optional<Symbol> bond_symbol() {
    const char c = text_[at_];
    const char next = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
    switch (c) {
      case '-':
        if (next == '>') {
          at_ += 2;
          return to_right;
        }
        ++at_;
        return single;
      case '<':
        if (next != '-') return std::nullopt;
        at_ += 2;
        return to_left;
      case '=': ++at_; return double_bond;
      case '#': ++at_; return triple;
      case '$': ++at_; return quadruple;
      case ':': ++at_; return aromatic;
      case '/': ++at_; return up;
      case '\\':
        // A doubled backslash is left over from escaping and reads as one.
        at_ += next == '\\' ? 2 : 1;
        return down;
      default: return std::nullopt;
    }
  }

  std::optional<std::uint32_t> ring_number() {
    if (text_[at_] != '%') return static_cast<std::uint32_t>(text_[at_++] - '0');
    ++at_;
    if (at_ < text_.size() && text_[at_] == '(') {
      ++at_;
      std::uint32_t number = 0;
      std::size_t digits = 0;
      while (at_ < text_.size() && is_digit(text_[at_]) && digits < 5) {
        number = number * 10 + static_cast<std::uint32_t>(text_[at_++] - '0');
        ++digits;
      }
      if (digits == 0 || at_ >= text_.size() || text_[at_] != ')') return std::nullopt;
      ++at_;
      return number;
    }
    // Two digits, the first not 0.
    if (at_ + 1 >= text_.size() || !is_digit(text_[at_]) || !is_digit(text_[at_ + 1]) || text_[at_] == '0') {
      return std::nullopt;
    }
    const auto number = static_cast<std::uint32_t>((text_[at_] - '0') * 10 + (text_[at_ + 1] - '0'));
    at_ += 2;
    return number;
  }

  // The hydrogens folded before are of one bond each, so the pairs are
  // those of the text.
  std::optional<ReadingError> second_bond() const {
    std::optional<std::size_t> position;
    for (BondIndex c = 0; c < molecule_.bonds.size(); ++c) {
      const WrittenMolecule::Ends& ends = written_.ends[c];
      if (!ends.closure) continue;
      const Bond& closing = molecule_.bonds[c];
      for (const auto& [other, b] : written_.neighbours.of(closing.begin)) {
        if (other != closing.end || b >= c) continue;
        const std::size_t at = std::max(ends.begin_key, ends.end_key);
        position = position ? std::min(*position, at) : at;
        break;
      }
    }
    if (!position) return std::nullopt;
    return error_at(*position, "a second bond between the same two atoms");
  }

  // Reads decimal digits; nullopt when there are none or the value passes
  // `maximum`.
  // The cursor stays at the first digit on failure, for the error's position.
  std::optional<std::uint64_t> number(std::uint64_t maximum) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    const std::size_t start = at_;
    // The toolkit refuses a leading zero.
    if (at_ + 1 < text_.size() && text_[at_] == '0' && is_digit(text_[at_ + 1])) return std::nullopt;
    while (at_ < text_.size() && is_digit(text_[at_])) {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
      if (value > maximum) {
        at_ = start;
        return std::nullopt;
      }
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // Reads the bracket atom at the cursor into `out`, the atom `index`.
  std::optional<WrittenAtom> bracket_atom(Atom& out, AtomIndex index, std::optional<ReadingError>& failure) {
    const std::size_t start = at_++;
    auto fail = [&](std::string reason) -> std::optional<WrittenAtom> {
      failure = error_at(at_, std::move(reason));
      return std::nullopt;
    };
    Atom atom;
    if (at_ < text_.size() && is_digit(text_[at_])) {
      const std::optional<std::uint64_t> isotope = number(65535);
      if (!isotope) return fail("an isotope out of range");
      atom.isotope = static_cast<std::uint16_t>(*isotope);
    }
    bool aromatic = false;
    if (at_ >= text_.size()) return fail("an unclosed bracket atom");
    const std::string_view rest = text_.substr(at_);
    if (rest[0] == '*') {
      ++at_;
    } else if (rest[0] == '#') {
      ++at_;
      const std::optional<std::uint64_t> z = number(element_count);
      if (!z) return fail("an atomic number out of range");
      atom.atomic_number = static_cast<std::uint8_t>(*z);
    } else if (is_lower(rest[0])) {
      static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 10> aromatic_symbols{{
          {"se", 34}, {"as", 33}, {"te", 52}, {"si", 14}, {"b", 5}, {"c", 6}, {"n", 7}, {"o", 8}, {"p", 15}, {"s", 16},
      }};
      const auto found = std::find_if(aromatic_symbols.begin(), aromatic_symbols.end(),
                                      [&](const auto& entry) { return rest.starts_with(entry.first); });
      if (found == aromatic_symbols.end()) return fail("no aromatic element has this symbol");
      atom.atomic_number = found->second;
      at_ += found->first.size();
      aromatic = true;
    } else {
      std::uint8_t z = element::unknown;
      if (rest.size() >= 2 && is_lower(rest[1])) z = periodic_table.atomic_num_of_symbol(rest.substr(0, 2));
      if (z != element::unknown) {
        at_ += 2;
      } else {
        z = periodic_table.atomic_num_of_symbol(rest.substr(0, 1));
        if (z == element::unknown) return fail("no element has this symbol");
        ++at_;
      }
      atom.atomic_number = z;
    }
    if (at_ < text_.size() && text_[at_] == '@') {
      if (std::optional<ReadingError> chirality = read_chirality()) {
        failure = chirality;
        return std::nullopt;
      }
    }
    std::size_t hydrogen_key = at_;
    if (at_ < text_.size() && text_[at_] == 'H') {
      ++at_;
      std::uint64_t count = 1;
      if (at_ < text_.size() && is_digit(text_[at_])) {
        const std::optional<std::uint64_t> written = number(255);
        if (!written) return fail("a hydrogen count out of range");
        count = *written;
      }
      atom.hydrogens = static_cast<std::uint8_t>(count);
    }
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
      const char sign = text_[at_++];
      std::int64_t magnitude = 1;
      if (at_ < text_.size() && is_digit(text_[at_])) {
        const std::optional<std::uint64_t> written = number(127);
        if (!written) return fail("a charge out of range");
        magnitude = static_cast<std::int64_t>(*written);
      } else if (at_ < text_.size() && text_[at_] == sign) {
        ++at_;
        magnitude = 2;
      }
      atom.formal_charge = static_cast<std::int8_t>(sign == '+' ? magnitude : -magnitude);
    }
    bool mapped = false;
    if (at_ < text_.size() && text_[at_] == ':') {
      ++at_;
      if (!number(2147483647)) return fail("an atom class out of range");
      mapped = true;
    }
    if (at_ >= text_.size() || text_[at_] != ']') return fail("expected ']'");
    ++at_;
    atom.aromatic = aromatic;
    out = atom;
    bracket_hydrogen_ |= atom.atomic_number == element::hydrogen;
    if (chirality_) {
      written_.centres.push_back({index, hydrogen_key, *chirality_});
      chirality_.reset();
    }
    return WrittenAtom{start, true, aromatic, mapped};
  }

  // `@` or `@@`, or a named class with its permutation number; only the
  // tetrahedral ones are kept.
  std::optional<ReadingError> read_chirality() {
    ++at_;
    if (at_ < text_.size() && text_[at_] == '@') {
      ++at_;
      chirality_ = Winding::clockwise;
      return std::nullopt;
    }
    struct Class {
      std::string_view name;
      std::uint64_t highest;
    };
    static constexpr std::array<Class, 5> classes{{{"TH", 2}, {"AL", 2}, {"SP", 3}, {"TB", 20}, {"OH", 30}}};
    const std::string_view rest = text_.substr(at_);
    for (const Class& named : classes) {
      if (!rest.starts_with(named.name)) continue;
      at_ += 2;
      const std::optional<std::uint64_t> permutation = number(named.highest);
      if (!permutation || *permutation == 0) return error_at(at_, "a chirality permutation out of range");
      if (named.name == "TH") chirality_ = *permutation == 1 ? Winding::anticlockwise : Winding::clockwise;
      return std::nullopt;
    }
    chirality_ = Winding::anticlockwise;
    return std::nullopt;
  }

  // The neighbours of each written centre in text order, the bracket
  // hydrogen in its place; centres without four are dropped.
  void record_centres() {
    if (written_.centres.empty()) return;
    // Before the hydrogens fold.
    const Neighbours& neighbours = written_.neighbours;
    for (const WrittenMolecule::Centre& centre : written_.centres) {
      std::array<std::pair<std::size_t, AtomIndex>, 5> found{};
      std::size_t count = 0;
      const Atom& atom = molecule_.atoms[centre.atom];
      if (atom.hydrogens == 1) found[count++] = {centre.hydrogen_key, implicit_hydrogen};
      for (const auto& [other, b] : neighbours.of(centre.atom)) {
        if (count == found.size()) break;
        const bool begins = molecule_.bonds[b].begin == centre.atom;
        found[count++] = {begins ? written_.ends[b].begin_key : written_.ends[b].end_key, other};
      }
      if (count != 4 || atom.hydrogens > 1) continue;
      std::sort(found.begin(), found.begin() + 4);
      TetrahedralCentre record{centre.atom, {}, centre.winding};
      for (std::size_t k = 0; k < 4; ++k) record.neighbours[k] = found[k].second;
      molecule_.tetrahedral_centres.push_back(record);
    }
  }

  // A written [H] on one heavy atom becomes one of that atom's hydrogens,
  // unless the toolkit keeps it as an atom: isotopic, charged, mapped,
  // bonded to another hydrogen or to two atoms, or on a `/` or `\` bond.
  // Whether any folds.
  bool fold_hydrogens() {
    if (!bracket_hydrogen_) return false;
    const std::size_t atom_count = molecule_.atoms.size();
    std::vector<AtomIndex>& degree = written_.degree;
    degree.assign(atom_count, 0);
    for (const Bond& bond : molecule_.bonds) {
      ++degree[bond.begin];
      ++degree[bond.end];
    }
    auto folds = [&](AtomIndex a) {
      const Atom& atom = molecule_.atoms[a];
      return atom.atomic_number == element::hydrogen && written_.atoms[a].bracket && atom.isotope == 0 &&
             atom.formal_charge == 0 && atom.hydrogens == 0 && !written_.atoms[a].mapped && degree[a] == 1;
    };
    auto& renumbered = written_.renumbered;
    renumbered.assign(atom_count, 0);
    bool any = false;
    for (std::size_t b = 0; b < molecule_.bonds.size(); ++b) {
      const Bond& bond = molecule_.bonds[b];
      if (bond.type != BondType::single || written_.ends[b].direction != WrittenMolecule::Ends::none) continue;
      for (const auto& [h, heavy] : {std::pair{bond.begin, bond.end}, std::pair{bond.end, bond.begin}}) {
        if (!folds(h) || molecule_.atoms[heavy].atomic_number == element::hydrogen) continue;
        renumbered[h] = implicit_hydrogen;
        ++molecule_.atoms[heavy].hydrogens;
        any = true;
      }
    }
    if (!any) return false;
    AtomIndex next = 0;
    for (std::size_t a = 0; a < atom_count; ++a) {
      if (renumbered[a] == implicit_hydrogen) continue;
      renumbered[a] = next;
      molecule_.atoms[next] = molecule_.atoms[a];
      written_.atoms[next] = written_.atoms[a];
      ++next;
    }
    molecule_.atoms.resize(next);
    std::size_t kept = 0;
    for (std::size_t b = 0; b < molecule_.bonds.size(); ++b) {
      Bond bond = molecule_.bonds[b];
      if (renumbered[bond.begin] == implicit_hydrogen || renumbered[bond.end] == implicit_hydrogen) continue;
      bond.begin = renumbered[bond.begin];
      bond.end = renumbered[bond.end];
      molecule_.bonds[kept] = bond;
      written_.ends[kept] = written_.ends[b];
      ++kept;
    }
    molecule_.bonds.resize(kept);
    for (TetrahedralCentre& centre : molecule_.tetrahedral_centres) {
      centre.atom = renumbered[centre.atom];
      for (AtomIndex& neighbour : centre.neighbours) {
        if (neighbour != implicit_hydrogen) neighbour = renumbered[neighbour];
      }
    }
    return true;
  }

  // Which side of `atom` a directional bond puts its other atom: +1 above,
  // -1 below (`/` climbs from the earlier atom of the text to the later).
  int side_of_neighbour(BondIndex b, AtomIndex atom) const {
    const Bond& bond = molecule_.bonds[b];
    const int climb = written_.ends[b].direction == WrittenMolecule::Ends::up ? 1 : -1;
    return bond.begin == atom ? climb : -climb;
  }

  // A double bond with a directional bond at each end: its two first such
  // neighbours lie on one side (cis) or on both (trans). Run only when the
  // text writes a `/` or `\`.
  void record_double_bond_configurations() {
    const Neighbours& neighbours = written_.neighbours;
    for (BondIndex d = 0; d < molecule_.bonds.size(); ++d) {
      const Bond& double_bond = molecule_.bonds[d];
      if (double_bond.type != BondType::double_bond) continue;
      std::array<std::pair<AtomIndex, int>, 2> found{{{implicit_hydrogen, 0}, {implicit_hydrogen, 0}}};
      const std::array<AtomIndex, 2> ends{double_bond.begin, double_bond.end};
      for (std::size_t side = 0; side < 2; ++side) {
        for (const auto& [other, b] : neighbours.of(ends[side])) {
          if (b == d || written_.ends[b].direction == WrittenMolecule::Ends::none) continue;
          found[side] = {other, side_of_neighbour(b, ends[side])};
          break;
        }
      }
      if (found[0].first == implicit_hydrogen || found[1].first == implicit_hydrogen) continue;
      molecule_.stereo_double_bonds.push_back(
          {d, found[0].first, found[1].first,
           found[0].second == found[1].second ? Configuration::cis : Configuration::trans});
    }
  }

  std::string_view text_;
  Molecule& molecule_;
  WrittenMolecule& written_;
  std::size_t at_ = 0;
  std::optional<Winding> chirality_;
  bool bracket_hydrogen_ = false;  // only a bracket hydrogen can fold
  bool check_second_bonds_ = false;  // second_bond() may find one
};

}  // namespace

std::optional<ReadingError> parse(std::string_view text, Molecule& molecule, WrittenMolecule& written) {
  written.clear();
  return Grammar(text, molecule, written).run();
}

}  // namespace pirovex::chemistry::reading
