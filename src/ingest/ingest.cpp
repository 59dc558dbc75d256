// The SMILES reader: scan, ring closures, bracket atoms, end-of-text checks
// and the derived atom fields.
#include "ingest/ingest.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "ingest/unicode_properties.hpp"
#include "molecule/elements.hpp"

namespace pirovex {

namespace {

// One character of the text. Bytes that do not start a well-formed UTF-8
// sequence decode as a character of their own that is no letter, so a bad
// text cannot make the reader skip or misread bytes.
struct DecodedCharacter {
  char32_t code_point;
  std::size_t length;  // in bytes
  bool valid;
};

inline DecodedCharacter decode_utf8(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = *at;
  if (lead < 0x80) return {lead, 1, true};
  constexpr DecodedCharacter invalid{0xFFFD, 1, false};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The bounds on the second byte exclude overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char lowest_second = 0x80;
  unsigned char highest_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) lowest_second = 0xA0;
    if (lead == 0xED) highest_second = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) lowest_second = 0x90;
    if (lead == 0xF4) highest_second = 0x8F;
  } else {
    return invalid;
  }
  if (static_cast<std::size_t>(end - at) < length) return invalid;
  if (at[1] < lowest_second || at[1] > highest_second) return invalid;
  for (std::size_t k = 1; k < length; ++k) {
    if ((at[k] & 0xC0) != 0x80) return invalid;
    code_point = (code_point << 6) | (at[k] & 0x3F);
  }
  return {code_point, length, true};
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Messages give positions in characters; the scan works in bytes, so the
// count is made only when a message needs it.
std::size_t character_position(std::string_view text, std::size_t byte_offset) {
  const unsigned char* at = bytes_of(text);
  const unsigned char* const target = at + byte_offset;
  const unsigned char* const end = bytes_of(text) + text.size();
  std::size_t characters = 0;
  while (at < target) {
    at += decode_utf8(at, end).length;
    ++characters;
  }
  return characters;
}

IngestionError unexpected_character(std::string_view text, std::size_t byte_offset) {
  const unsigned char* const at = bytes_of(text) + byte_offset;
  const DecodedCharacter character = decode_utf8(at, bytes_of(text) + text.size());
  // An invalid byte is shown as U+FFFD so that the message stays valid UTF-8.
  const std::string shown =
      character.valid ? std::string(text.substr(byte_offset, character.length)) : "\xEF\xBF\xBD";
  return {"unexpected character '" + shown + "' at position " +
          std::to_string(character_position(text, byte_offset))};
}

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// The lower-cased symbol of a bracket atom, as far as it can still match a
// key of the element table: at most two ASCII characters.
class ElementKey {
 public:
  void append(std::string_view lowercase) {
    if (lowercase.empty() || length_ + lowercase.size() > capacity) {
      matchable_ = false;
      return;
    }
    lowercase.copy(text_ + length_, lowercase.size());
    length_ += lowercase.size();
  }

  std::uint8_t element() const {
    return matchable_ ? periodic_table.atomic_num_of_lowercase({text_, length_}) : element::unknown;
  }

 private:
  static constexpr std::size_t capacity = 2;

  char text_[capacity] = {};
  std::size_t length_ = 0;
  bool matchable_ = true;
};

// What one bond contributes to the fields of an atom at it. Weights are in
// half units (1.0, 2.0, 3.0, 1.5), so the hydrogen count is exact integer
// arithmetic. The single-precision sum it stands for is exact while it is
// small, and once it is far above every valence both give 0.
// While the scan runs, an atom's num_hs holds the sum of its bonds' half
// weights, stopping at 255 (far above every valence, so the count is the
// same), and its hybridization the union of their marks; derive_atom_fields
// turns both into the fields.
struct BondContribution {
  std::uint8_t half_weight;
  std::uint8_t hybridization_marks;  // has_double_bond | has_triple_bond
};
constexpr std::uint8_t has_double_bond = 1;
constexpr std::uint8_t has_triple_bond = 2;
constexpr std::array<BondContribution, 4> contribution_of_order{{
    {2, 0},                // Single
    {4, has_double_bond},  // Double
    {6, has_triple_bond},  // Triple
    {3, 0},                // Aromatic
}};

// The atoms of the organic subset by their first letter; "Br" and "Cl" are
// the two that may take a second one. One entry per letter keeps a single
// place in the scan that adds these atoms.
struct OrganicSymbol {
  std::uint8_t element = element::unknown;
  bool aromatic = false;
  char second_letter = 0;  // 0: none
  std::uint8_t two_letter_element = element::unknown;
};
constexpr std::array<OrganicSymbol, 128> organic_symbols = [] {
  std::array<OrganicSymbol, 128> symbols{};
  symbols['B'] = {element::boron, false, 'r', element::bromine};
  symbols['C'] = {element::carbon, false, 'l', element::chlorine};
  symbols['N'] = {element::nitrogen, false, 0, element::unknown};
  symbols['O'] = {element::oxygen, false, 0, element::unknown};
  symbols['P'] = {element::phosphorus, false, 0, element::unknown};
  symbols['S'] = {element::sulfur, false, 0, element::unknown};
  symbols['F'] = {element::fluorine, false, 0, element::unknown};
  symbols['I'] = {element::iodine, false, 0, element::unknown};
  symbols['b'] = {element::boron, true, 0, element::unknown};
  symbols['c'] = {element::carbon, true, 0, element::unknown};
  symbols['n'] = {element::nitrogen, true, 0, element::unknown};
  symbols['o'] = {element::oxygen, true, 0, element::unknown};
  symbols['p'] = {element::phosphorus, true, 0, element::unknown};
  symbols['s'] = {element::sulfur, true, 0, element::unknown};
  return symbols;
}();

// The one left-to-right pass: atoms, bonds and the end-of-text checks.
class Scanner {
 public:
  Scanner(std::string_view smiles, MolGraph& graph, IngestScratch& scratch)
      : smiles_(smiles), graph_(graph), scratch_(scratch) {}

  std::optional<IngestionError> run() {
    // Every atom takes a byte of its own (its symbol), and so does every bond:
    // a chain bond its new atom's symbol, a ring bond its closing digit.
    graph_.start(std::min<std::size_t>(smiles_.size(), no_index));
    scratch_.branch_stack.clear();
    scratch_.ring_openers.fill(no_index);
    const unsigned char* const begin = bytes_of(smiles_);
    const unsigned char* const end = begin + smiles_.size();
    const unsigned char* at = begin;
    // Every rule matches an ASCII byte; a byte of a multi-byte character
    // (always >= 0x80) falls through to the unexpected-character branch.
    while (at < end) {
      switch (*at) {
        case '\t': case ' ': case '.': case '/': case '\\':
          ++at;
          break;
        case '-': set_pending(BondOrder::Single); ++at; break;
        case '=': set_pending(BondOrder::Double); ++at; break;
        case '#': set_pending(BondOrder::Triple); ++at; break;
        case ':': set_pending(BondOrder::Aromatic); ++at; break;
        case '(':
          scratch_.branch_stack.push_back(previous_);
          ++at;
          break;
        case ')':
          if (scratch_.branch_stack.empty()) return IngestionError{"unmatched ')'"};
          previous_ = scratch_.branch_stack.back();
          scratch_.branch_stack.pop_back();
          ++at;
          break;
        case 'B': case 'C': case 'N': case 'O': case 'P': case 'S': case 'F': case 'I':
        case 'b': case 'c': case 'n': case 'o': case 'p': case 's': {
          const OrganicSymbol& symbol = organic_symbols[*at];
          const bool two_letters =
              symbol.second_letter != 0 && at + 1 < end && at[1] == symbol.second_letter;
          add_atom(two_letters ? symbol.two_letter_element : symbol.element, symbol.aromatic);
          at += two_letters ? 2 : 1;
          break;
        }
        case '[': {
          const auto* close = static_cast<const unsigned char*>(
              std::memchr(at + 1, ']', static_cast<std::size_t>(end - at - 1)));
          if (close == nullptr) return IngestionError{"unclosed '['"};
          bracket_atom(at + 1, close);
          at = close + 1;
          break;
        }
        case '%':
          if (end - at <= 2 || !is_digit(at[1]) || !is_digit(at[2])) {
            return IngestionError{"bad '%' at pos " +
                                  std::to_string(character_position(smiles_, at - begin))};
          }
          ring_number(static_cast<unsigned>((at[1] - '0') * 10 + (at[2] - '0')));
          at += 3;
          break;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          ring_number(static_cast<unsigned>(*at - '0'));
          ++at;
          break;
        default:
          return unexpected_character(smiles_, static_cast<std::size_t>(at - begin));
      }
    }
    if (graph_.atom_count() == 0) return IngestionError{"no atoms parsed"};
    if (open_ring_numbers_ != 0) return unclosed_ring_numbers();
    return std::nullopt;
  }

  // Only ring-closure bonds can close a cycle: a chain bond always joins a
  // new atom to an older one, so the chain bonds alone form a forest.
  bool made_ring_bond() const { return made_ring_bond_; }

 private:
  void set_pending(BondOrder order) {
    pending_ = order;
    has_pending_ = true;
  }

  BondOrder take_pending_or(BondOrder default_order) {
    const BondOrder order = has_pending_ ? pending_ : default_order;
    has_pending_ = false;
    return order;
  }

  void add_atom(std::uint8_t element, bool aromatic, std::uint8_t chirality = 0) {
    const AtomIndex index =
        graph_.add_atom({.atomic_num = element, .is_aromatic = aromatic, .chirality = chirality});
    if (previous_ != no_index) {
      add_bond(previous_, index, take_pending_or(aromatic ? BondOrder::Aromatic : BondOrder::Single));
    }
    previous_ = index;
  }

  // A bond to itself counts once, as it is listed once in the atom's bond list.
  void add_bond(AtomIndex first, AtomIndex second, BondOrder order) {
    graph_.add_bond(first, second, order);
    const BondContribution contribution = contribution_of_order[static_cast<std::size_t>(order)];
    add_contribution(graph_.atom_for_update(first), contribution);
    if (second != first) add_contribution(graph_.atom_for_update(second), contribution);
  }

  static void add_contribution(Atom& atom, BondContribution contribution) {
    atom.num_hs = static_cast<std::uint8_t>(std::min(atom.num_hs + contribution.half_weight, 255));
    atom.hybridization |= contribution.hybridization_marks;
  }

  void ring_number(unsigned number) {
    AtomIndex& opener = scratch_.ring_openers[number];
    if (opener != no_index) {
      if (previous_ != no_index) {
        add_bond(opener, previous_, take_pending_or(BondOrder::Single));
        made_ring_bond_ = true;
      }
      opener = no_index;
      --open_ring_numbers_;
    } else if (previous_ != no_index) {
      opener = previous_;
      ++open_ring_numbers_;
      has_pending_ = false;
    }
  }

  // The content between "[" and "]": isotope digits, the symbol (the run of
  // letters), an optional chirality mark; the rest is ignored.
  void bracket_atom(const unsigned char* at, const unsigned char* end) {
    while (at < end && is_digit(*at)) ++at;
    ElementKey key;
    bool aromatic = false;
    for (bool first = true; at < end; first = false) {
      const DecodedCharacter character = decode_utf8(at, end);
      if (!character.valid || !unicode::is_alphabetic(character.code_point)) break;
      if (first) aromatic = unicode::is_lowercase(character.code_point);
      if (character.code_point < 0x80) {
        // An ASCII letter: bit 5 set is its lower-case form.
        const char lowercase = static_cast<char>(character.code_point | 0x20);
        key.append({&lowercase, 1});
      } else {
        key.append(unicode::ascii_lowercase_of_non_ascii(character.code_point));
      }
      at += character.length;
    }
    std::uint8_t chirality = 0;
    if (at < end && *at == '@') chirality = (at + 1 < end && at[1] == '@') ? 2 : 1;
    add_atom(key.element(), aromatic, chirality);
  }

  IngestionError unclosed_ring_numbers() const {
    std::string list;
    for (std::size_t number = 0; number < scratch_.ring_openers.size(); ++number) {
      if (scratch_.ring_openers[number] == no_index) continue;
      if (!list.empty()) list += ", ";
      list += std::to_string(number);
    }
    return {"unclosed ring bond(s): [" + list + "]"};
  }

  std::string_view smiles_;
  MolGraph& graph_;
  IngestScratch& scratch_;
  AtomIndex previous_ = no_index;  // the attachment point, no_index = no previous atom
  BondOrder pending_ = BondOrder::Single;
  bool has_pending_ = false;
  std::size_t open_ring_numbers_ = 0;
  bool made_ring_bond_ = false;
};

// Ring membership is defined by one breadth-first search per bond e = (a, b):
// from a, over every bond except e itself, succeeding when some bond leads to
// b (compared before the visited check). Both ends join the ring atoms on
// success. Computed here in linear time:
//
// - a != b: the search succeeds exactly when b stays reachable from a without
//   e, i.e. when e is no bridge of the multigraph (a second bond between the
//   same atoms is another path). Bonds from an atom to itself change no
//   reachability, so they do not matter for this.
// - a == b: the start is the target. Any other bond at a either goes to a
//   itself (far end = target at once) or reaches a neighbour whose bond list
//   holds that same bond back to a, which is compared with the target before
//   the visited check. So the search succeeds exactly when a has a second
//   bond; a lone bond to itself ("C11") leaves nothing to search.
//
// The bridges come from an iterative depth-first search with low points that
// skips only the bond it came in by (not every bond to the parent, so that
// parallel bonds count). Deep chains need an explicit path, not recursion.
void mark_atoms_on_non_bridges(MolGraph& graph, IngestScratch& scratch) {
  const std::size_t atom_total = graph.atom_count();
  const std::span<Atom> atoms = graph.atoms_for_update();
  std::vector<RingSearchEntry>& search = scratch.ring_search;
  std::vector<AtomIndex>& path = scratch.ring_search_path;
  search.assign(atom_total, RingSearchEntry{0, 0, no_index, nullptr, nullptr});
  path.clear();
  std::uint32_t visited = 0;
  const auto enter = [&](AtomIndex atom, BondIndex parent_bond) {
    ++visited;
    const std::span<const Incidence> incidences = graph.bonds_at(atom);
    search[atom] = {visited, visited, parent_bond, incidences.data(),
                    incidences.data() + incidences.size()};
    path.push_back(atom);
  };
  for (AtomIndex root = 0; root < atom_total; ++root) {
    if (search[root].discovery != 0) continue;
    enter(root, no_index);
    while (!path.empty()) {
      const AtomIndex atom = path.back();
      RingSearchEntry& entry = search[atom];
      bool descended = false;
      while (entry.next_incidence != entry.incidence_end) {
        const Incidence step = *entry.next_incidence++;
        if (step.neighbour == atom) {
          if (graph.bonds_at(atom).size() >= 2) atoms[atom].in_ring = true;
          continue;
        }
        if (step.bond == entry.parent_bond) continue;
        const RingSearchEntry& neighbour = search[step.neighbour];
        if (neighbour.discovery == 0) {
          enter(step.neighbour, step.bond);
          descended = true;
          break;
        }
        // A bond outside the search tree closes a cycle with the tree path.
        entry.low = std::min(entry.low, neighbour.discovery);
        atoms[atom].in_ring = true;
        atoms[step.neighbour].in_ring = true;
      }
      if (descended) continue;
      path.pop_back();
      if (path.empty()) break;
      const AtomIndex parent = path.back();
      RingSearchEntry& parent_entry = search[parent];
      parent_entry.low = std::min(parent_entry.low, entry.low);
      // The tree bond is no bridge when the subtree reaches the parent or above.
      if (entry.low <= parent_entry.discovery) {
        atoms[atom].in_ring = true;
        atoms[parent].in_ring = true;
      }
    }
  }
}

void derive_atom_fields(MolGraph& graph, IngestScratch& scratch, bool derive_ring_membership) {
  graph.build_adjacency();
  if (derive_ring_membership) mark_atoms_on_non_bridges(graph, scratch);
  for (Atom& atom : graph.atoms_for_update()) {
    // max(V - S - A + q, 0) rounded half up; at most 4 + 127, so no cap bites.
    const int free_half_units = 2 * periodic_table.default_valence(atom.atomic_num) - atom.num_hs -
                                (atom.is_aromatic ? 1 : 0) + 2 * atom.formal_charge;
    atom.num_hs = static_cast<std::uint8_t>(free_half_units > 0 ? (free_half_units + 1) / 2 : 0);
    const std::uint8_t hybridization_marks = atom.hybridization;
    if (hybridization_marks & has_triple_bond) {
      atom.hybridization = 1;
    } else {
      atom.hybridization = (hybridization_marks & has_double_bond) || atom.is_aromatic ? 2 : 3;
    }
  }
}

}  // namespace

std::optional<IngestionError> scan_into(std::string_view smiles, MolGraph& graph,
                                        IngestScratch& scratch) {
  return Scanner(smiles, graph, scratch).run();
}

std::optional<IngestionError> ingest_into(std::string_view smiles, MolGraph& graph,
                                          IngestScratch& scratch, RingMembership ring_membership) {
  Scanner scanner(smiles, graph, scratch);
  if (std::optional<IngestionError> error = scanner.run()) return error;
  // Without a ring-closure bond the graph is a forest: every bond is a bridge.
  derive_atom_fields(graph, scratch,
                     ring_membership == RingMembership::Derive && scanner.made_ring_bond());
  return std::nullopt;
}

std::variant<ParsedSmiles, IngestionError> ingest(std::string_view smiles) {
  IngestScratch scratch;
  ParsedSmiles parsed;
  if (std::optional<IngestionError> error = ingest_into(smiles, parsed.graph, scratch)) {
    return std::move(*error);
  }
  parsed.smiles.assign(smiles);
  return parsed;
}

}  // namespace pirovex
