// The similarity of each row to its nearest pick is kept in one array, in
// arranged order, with the best candidate of each lane block (and of the
// tail): its least similar row, ties by the lowest row. Each pick is scored
// against the rows as a search scores them (the lane blocks by the planes of
// the pick's bits, the tail by the pair loop of the same kernel), on the
// pool in runs of lane blocks. A row changes only where the pick is more
// similar to it than its nearest pick, so a lane block is counted against
// its best candidate's similarity as a floor and only the rows reaching it
// are scored; a block is looked through again only when its best candidate
// changed. The next pick is the best of the blocks' candidates.
#include "clustering/maxmin.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "clustering/library_positions.hpp"
#include "runtime/parallel.hpp"
#include "search/score_bounds.hpp"
#include "similarity/sliced_kernel.hpp"

namespace pirovex {

namespace {

using similarity::lane_block_rows;

// Marks a picked row, which is never a candidate again and which max() keeps.
constexpr float picked = std::numeric_limits<float>::infinity();
// A pick takes a microsecond or two per lane block: fewer blocks than this
// are not worth waking the workers for.
constexpr std::size_t least_parallel_blocks = 64;

struct Candidate {
  float nearest = picked;
  std::uint64_t row = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t position = 0;
  bool better_than(const Candidate& other) const {
    return nearest < other.nearest || (nearest == other.nearest && row < other.row);
  }
};

std::string check_picks(std::uint64_t n, std::span<const std::int64_t> first, std::uint64_t rows) {
  if (n > rows) {
    return "n=" + std::to_string(n) + " exceeds the " + std::to_string(rows) + " rows there are to pick from";
  }
  if (first.size() > n) {
    return "first holds " + std::to_string(first.size()) + " picks, more than n=" + std::to_string(n);
  }
  std::vector<bool> seen(rows, false);
  for (const std::int64_t row : first) {
    if (row < 0 || static_cast<std::uint64_t>(row) >= rows) {
      return "first must name rows 0 to " + std::to_string(rows) + " - 1, got " + std::to_string(row);
    }
    if (seen[static_cast<std::size_t>(row)]) return "first names row " + std::to_string(row) + " twice";
    seen[static_cast<std::size_t>(row)] = true;
  }
  return {};
}

// The nearest-pick similarities and the candidates of the blocks: the lane
// blocks, then the tail if it has rows.
class Nearest {
 public:
  explicit Nearest(const IndexArrays& arrays)
      : arrays_(arrays),
        nearest_(arrays.rows, -std::numeric_limits<float>::infinity()),
        best_(arrays.lane_blocks() + (arrays.layout().tail_start() < arrays.rows ? 1 : 0)) {}

  std::size_t blocks() const { return best_.size(); }
  std::uint64_t begin(std::size_t block) const { return block * lane_block_rows; }
  std::uint64_t end(std::size_t block) const { return std::min<std::uint64_t>(arrays_.rows, (block + 1) * lane_block_rows); }
  std::size_t block_of(std::uint64_t position) const { return static_cast<std::size_t>(position / lane_block_rows); }
  const Candidate& best(std::size_t block) const { return best_[block]; }

  void pick(std::uint64_t position) {
    nearest_[position] = picked;
    look_through(block_of(position));
  }
  // Raises the row's nearest similarity to `score`; true when that changed the block's candidate.
  bool raise(std::size_t block, std::uint64_t position, float score) {
    float& near = nearest_[position];
    if (!(score > near)) return false;
    near = score;
    return best_[block].position == position;
  }
  void look_through(std::size_t block) {
    Candidate best;
    for (std::uint64_t position = begin(block); position < end(block); ++position) {
      const float near = nearest_[position];
      if (near == picked) continue;
      const Candidate candidate{near, arrays_.library_index[position], position};
      if (candidate.better_than(best)) best = candidate;
    }
    best_[block] = best;
  }

 private:
  const IndexArrays& arrays_;
  std::vector<float> nearest_;
  std::vector<Candidate> best_;
};

}  // namespace

std::variant<ResultMatrix<std::int64_t>, InvalidInput, CorruptIndex> maxmin(const FingerprintIndex& index,
                                                                            std::uint64_t n,
                                                                            std::span<const std::int64_t> first) {
  const IndexArrays& arrays = index.arrays();
  if (std::string problem = check_picks(n, first, arrays.rows); !problem.empty()) return InvalidInput{std::move(problem)};
  ResultMatrix<std::int64_t> picks(1, n);
  if (n == 0) return picks;
  const auto positions = library_positions(arrays);
  if (!positions) return CorruptIndex{corrupt_library_index};
  std::atomic<bool> corrupted{false};
  ordered_parallel_map(arrays.segment_count(), [&](std::size_t segment) {
    if (!index.segment_intact(segment)) corrupted.store(true, std::memory_order_relaxed);
  });
  if (corrupted.load()) return CorruptIndex{"the index file is corrupted: stored rows do not match their checksum"};

  const similarity::KernelLoops loops = similarity::kernel_loops_of(tanimoto_kernel_name());
  const RowLayout layout = arrays.layout();
  const std::size_t lane_blocks = layout.lane_blocks();
  const std::size_t full_stride = layout.bands() == 0 ? 0 : layout.plane_stride(0);
  Nearest nearest(arrays);
  // A few runs per worker, for balance.
  const std::size_t runs_wanted = 4 * std::max<std::size_t>(1, pool_worker_count());
  const std::size_t blocks_per_run = nearest.blocks() < least_parallel_blocks
                                         ? nearest.blocks()
                                         : std::clamp<std::size_t>(nearest.blocks() / runs_wanted, 8, 64);
  const std::size_t runs = (nearest.blocks() + blocks_per_run - 1) / blocks_per_run;
  ordered_parallel_map(nearest.blocks(), [&](std::size_t block) { nearest.look_through(block); });
  std::vector<std::uint64_t> pick_words(arrays.words_per_row);
  std::vector<std::uint32_t> bits;
  std::vector<std::size_t> full_band_offsets;
  std::vector<std::size_t> last_band_offsets;
  // Raises the rows of a block to the pick's scores, all of them or those
  // the counts select; looks the block through again if its candidate changed.
  const auto update = [&](std::size_t block, std::uint32_t pick_popcount) {
    const float floor = nearest.best(block).nearest;
    if (floor == picked) return;
    const std::uint64_t begin = nearest.begin(block);
    alignas(64) float scores[lane_block_rows];
    bool changed = false;
    const auto raise_all = [&](std::uint64_t count) {
      for (std::uint64_t row = 0; row < count; ++row) changed |= nearest.raise(block, begin + row, scores[row]);
    };
    if (block == lane_blocks) {  // the tail, fewer rows than a lane block
      const std::uint64_t count = arrays.rows - begin;
      loops.compare_run({pick_words.data(), pick_popcount, arrays.tail_row(begin), arrays.popcounts.data() + begin,
                         count, arrays.words_per_row, scores});
      raise_all(count);
    } else {
      const LaneBlockPlanes planes = arrays.lane_block(block);
      const std::vector<std::size_t>& offsets = planes.stride == full_stride ? full_band_offsets : last_band_offsets;
      const auto query_bits = static_cast<std::uint32_t>(offsets.size());
      const std::uint32_t least = query_bits <= similarity::sliced_query_bits_limit
                                      ? least_reaching_count(pick_popcount, arrays.popcounts[begin], floor)
                                      : 0;
      if (least > pick_popcount) return;  // no row can reach its nearest pick's similarity
      if (least == 0) {
        loops.score_lane_block(planes.first, {offsets.data(), query_bits, pick_popcount},
                               arrays.popcounts.data() + begin, scores, lane_block_rows,
                               similarity::ScoreStores::cached);
        raise_all(lane_block_rows);
      } else {
        similarity::LaneBlockCounts counts;
        std::uint64_t reaching[similarity::plane_words];
        loops.count_lane_block(planes.first, offsets.data(), query_bits, least, counts, reaching);
        for (std::size_t word = 0; word < similarity::plane_words; ++word) {
          for (std::uint64_t lanes = reaching[word]; lanes != 0; lanes &= lanes - 1) {
            const std::size_t row = 64 * word + static_cast<std::size_t>(std::countr_zero(lanes));
            const std::uint32_t common = counts.count_of(row);
            const float score =
                similarity_from_counts(common, pick_popcount + arrays.popcounts[begin + row] - common);
            changed |= nearest.raise(block, begin + row, score);
          }
        }
      }
    }
    if (changed) nearest.look_through(block);
  };
  std::uint64_t pick = first.empty() ? 0 : static_cast<std::uint64_t>(first[0]);
  for (std::uint64_t count = 0;;) {
    picks.data()[count] = static_cast<std::int64_t>(pick);
    const std::uint64_t pick_position = (*positions)[pick];
    nearest.pick(pick_position);
    if (++count == n) break;
    arrays.arranged_row(pick_position, pick_words.data());
    const std::uint32_t pick_popcount = arrays.popcounts[pick_position];
    similarity::set_bit_positions(pick_words.data(), arrays.words_per_row, bits);
    similarity::plane_offsets_of(bits, full_stride, full_band_offsets);
    if (layout.bands() > 0) similarity::plane_offsets_of(bits, layout.plane_stride(layout.bands() - 1), last_band_offsets);
    ordered_parallel_map(runs, [&](std::size_t run) {
      for (std::size_t block = run * blocks_per_run; block < std::min(nearest.blocks(), (run + 1) * blocks_per_run);
           ++block) {
        update(block, pick_popcount);
      }
    });
    if (count < first.size()) {
      pick = static_cast<std::uint64_t>(first[count]);
      continue;
    }
    Candidate best;
    for (std::size_t block = 0; block < nearest.blocks(); ++block) {
      if (nearest.best(block).better_than(best)) best = nearest.best(block);
    }
    pick = best.row;
  }
  return picks;
}

}  // namespace pirovex
