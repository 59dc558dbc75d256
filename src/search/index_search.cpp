// The searches. Queries are sorted by popcount and taken in small blocks of
// neighbours; a block visits the index's stretches (lane blocks, then chunks
// of the tail) outward from its middle query's popcount, best reachable score
// first, and every query of the block that can still gain from a stretch
// scores it while its planes are in cache. A query drops out of a direction
// once the bound of the next stretch there is below its floor (the k-th score
// found, or the threshold): the bound only falls further along that
// direction, and the floor only rises. With fewer queries than workers, each
// query's stretches are cut into stripes searched apart, pruned by one floor
// they share; their hits are merged. Rows are scored by the loops of the
// similarity kernel chosen for tanimoto_matrix (PIROVEX_KERNEL forces it here
// too), so every score is that of the matrix. A self-join takes the rows
// themselves as queries, each reading the stretches from its own on and
// keeping the rows after it, so that each pair is scored once.
#include "search/index_search.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <numeric>
#include <span>

#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"
#include "runtime/stoppable_sort.hpp"
#include "search/score_bounds.hpp"
#include "similarity/pair_kernels.hpp"
#include "similarity/sliced_kernel.hpp"

namespace pirovex {

namespace {

struct Hit {
  float score;
  std::uint64_t index;
};

// A function object, so that the heap and the sorts inline it.
constexpr auto better = [](const Hit& x, const Hit& y) {
  return x.score > y.score || (x.score == y.score && x.index < y.index);
};

struct Query {
  const std::uint64_t* words;
  std::uint32_t popcount;
  std::size_t number;  // row of the query matrix
};

// The k best hits scoring at least a given floor, the worst on top of the
// heap. Every row offered reaches the floor, so a full heap's worst does too.
class BestHits {
 public:
  BestHits(std::size_t k, float floor) : k_(k), given_floor_(floor) { heap_.reserve(k); }
  float floor() const { return heap_.size() < k_ ? given_floor_ : heap_.front().score; }
  void offer(const Hit& hit, std::uint64_t /*position*/) {
    if (heap_.size() < k_) {
      heap_.push_back(hit);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(hit, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = hit;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  // Sorted unless the map was stopped first.
  std::vector<Hit>& ranked() {
    stoppable_sort(heap_, better);
    return heap_;
  }
  std::size_t limit() const { return k_; }

 private:
  std::size_t k_;
  float given_floor_;
  std::vector<Hit> heap_;
};

// A lower bound of the k-th score of a query whose rows are searched in
// parts: the best k-th score any part has found among its own rows, since
// those are k rows of the library. Parts prune by it, and it only rises.
class SharedFloor {
 public:
  float get() const { return value_.load(std::memory_order_relaxed); }
  void raise(float floor) {
    float known = get();
    while (floor > known && !value_.compare_exchange_weak(known, floor, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<float> value_{-std::numeric_limits<float>::infinity()};
};

class ThresholdHitList {
 public:
  explicit ThresholdHitList(float threshold) : threshold_(threshold) {}
  float floor() const { return threshold_; }
  void offer(const Hit& hit, std::uint64_t /*position*/) {
    if (hit.score >= threshold_) hits_.push_back(hit);
  }
  std::vector<Hit>& ranked() {
    stoppable_sort(hits_, better);
    return hits_;
  }
  std::size_t limit() const { return std::numeric_limits<std::size_t>::max(); }

 private:
  float threshold_;
  std::vector<Hit> hits_;
};

// A self-join query's hits: the rows after its own in the arranged order,
// so that each pair is found once.
class LaterRowHitList {
 public:
  LaterRowHitList(float threshold, std::uint64_t own_position) : hits_(threshold), own_position_(own_position) {}
  float floor() const { return hits_.floor(); }
  void offer(const Hit& hit, std::uint64_t position) {
    if (position > own_position_) hits_.offer(hit, position);
  }
  std::vector<Hit>& ranked() { return hits_.ranked(); }
  std::size_t limit() const { return hits_.limit(); }

 private:
  ThresholdHitList hits_;
  std::uint64_t own_position_;
};

using similarity::lane_block_rows;

// What a search reads at once: a lane block, or up to tail_chunk_rows rows of
// the tail (the rows after the last full lane block), which the pair loop
// scores. Stretches follow the arranged order, so their popcounts rise.
struct Stretch {
  std::uint64_t begin;
  std::uint64_t end;
  std::uint32_t lowest;  // the popcounts of its first and last rows
  std::uint32_t highest;
  std::size_t segment;
  bool in_lane_block;
};

constexpr std::size_t tail_chunk_rows = 64;

std::vector<Stretch> stretches_of(const IndexArrays& arrays) {
  std::vector<Stretch> stretches;
  const auto add = [&](std::uint64_t begin, std::uint64_t end, std::size_t segment, bool in_lane_block) {
    stretches.push_back({begin, end, arrays.popcounts[begin], arrays.popcounts[end - 1], segment, in_lane_block});
  };
  for (std::size_t block = 0; block < arrays.lane_blocks(); ++block) {
    add(block * lane_block_rows, (block + 1) * lane_block_rows, arrays.segment_of_block(block), true);
  }
  for (std::uint64_t begin = arrays.layout().tail_start(); begin < arrays.rows; begin += tail_chunk_rows) {
    add(begin, std::min<std::uint64_t>(begin + tail_chunk_rows, arrays.rows), arrays.segment_count() - 1, false);
  }
  return stretches;
}

// The stretches a search reads: runs of run_length stretches, every count-th
// run from run `index` on. A query's parts read stripes of the whole library,
// so that each sees every popcount, finds good hits early and raises the
// floor they share; runs of neighbouring lane blocks keep each part's reads
// of a plane in lines and pages of its own, which the hardware fetches
// ahead for it alone.
struct Stripe {
  std::size_t index;
  std::size_t count;
  std::size_t run_length;
  bool holds(std::size_t stretch) const { return stretch / run_length % count == index; }
};

constexpr Stripe all_stretches{0, 1, 1};

// Runs up to a band long, and at least a few per part.
Stripe stripe_of_part(std::size_t part, std::size_t parts, std::size_t stretches) {
  constexpr std::size_t runs_per_part = 4;
  return {part, parts, std::clamp<std::size_t>(stretches / (parts * runs_per_part), 1, RowLayout::band_blocks)};
}

// Offers the row at `position` if its score reaches the collector's floor;
// false when its library index is out of range.
template <class Collector>
bool offer_row(const IndexArrays& arrays, std::uint64_t position, float score, Collector& collector) {
  if (score < collector.floor()) return true;
  // Checked at load, but read from the mapping now: a file changed in place
  // must not name rows that do not exist.
  const std::uint64_t library_index = arrays.library_index[position];
  if (library_index >= arrays.rows) return false;
  collector.offer({score, library_index}, position);
  return true;
}

// Offers the scores of rows first_position onwards. The floor only rises,
// so a group of four below it at the start of the group holds no hit.
template <class Collector>
bool collect(const IndexArrays& arrays, const float* scores, std::size_t count, std::uint64_t first_position,
             Collector& collector) {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m128 reached = _mm_cmpge_ps(_mm_loadu_ps(scores + j), _mm_set1_ps(collector.floor()));
    if (_mm_movemask_ps(reached) == 0) continue;
    for (std::size_t k = j; k < j + 4; ++k) {
      if (!offer_row(arrays, first_position + k, scores[k], collector)) return false;
    }
  }
  for (; j < count; ++j) {
    if (!offer_row(arrays, first_position + j, scores[j], collector)) return false;
  }
  return true;
}

// Offers the rows of a lane block that the counts select, scored as the
// kernels score them.
template <class Collector>
bool collect_reaching(const IndexArrays& arrays, const similarity::LaneBlockCounts& counts,
                      const std::uint64_t (&reaching)[similarity::plane_words], std::uint32_t query_popcount,
                      std::uint64_t first_position, Collector& collector) {
  for (std::size_t word = 0; word < similarity::plane_words; ++word) {
    for (std::uint64_t lanes = reaching[word]; lanes != 0; lanes &= lanes - 1) {
      const std::size_t row = 64 * word + static_cast<std::size_t>(std::countr_zero(lanes));
      const std::uint64_t position = first_position + row;
      const std::uint32_t common = counts.count_of(row);
      const float score = similarity_from_counts(common, query_popcount + arrays.popcounts[position] - common);
      if (!offer_row(arrays, position, score, collector)) return false;
    }
  }
  return true;
}

// Searches the block's queries against the stretches of `stripe`; `shared`
// is empty, or one floor per query that other parts of its rows raise too.
// False when a segment it needed is corrupted; true, unfinished, when the
// map was stopped.
template <class Collector>
bool search_block(const SearchSettings& settings, const similarity::KernelLoops& loops,
                  const FingerprintIndex& index, std::span<const Stretch> stretches, std::span<const Query> queries,
                  std::span<Collector> collectors, Stripe stripe, std::span<SharedFloor> shared) {
  const IndexArrays& arrays = index.arrays();
  // The offsets of each query's planes in the full bands and in the last,
  // whose planes may lie closer together.
  const RowLayout layout = arrays.layout();
  const std::size_t full_stride = layout.bands() == 0 ? 0 : layout.plane_stride(0);
  std::vector<std::vector<std::size_t>> full_band_offsets(queries.size());
  std::vector<std::vector<std::size_t>> last_band_offsets(queries.size());
  std::vector<std::uint32_t> positions;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    similarity::set_bit_positions(queries[q].words, arrays.words_per_row, positions);
    similarity::plane_offsets_of(positions, full_stride, full_band_offsets[q]);
    if (layout.bands() > 0) similarity::plane_offsets_of(positions, layout.plane_stride(layout.bands() - 1), last_band_offsets[q]);
  }
  const auto floor = [&](std::size_t q) {
    return shared.empty() ? collectors[q].floor() : std::max(collectors[q].floor(), shared[q].get());
  };
  // The best score a row of the stretch can reach is at the popcount of its rows nearest the query's.
  const auto can_gain = [&](std::size_t q, const Stretch& stretch) {
    const std::uint32_t nearest = std::clamp(queries[q].popcount, stretch.lowest, stretch.highest);
    return !settings.prune || !(reachable(queries[q].popcount, nearest) < floor(q));
  };
  alignas(64) float scores[lane_block_rows];
  similarity::LaneBlockCounts counts;
  std::uint64_t reaching[similarity::plane_words];
  std::vector<std::size_t> active;
  active.reserve(queries.size());
  constexpr std::size_t stop_check_stretches = 16;
  std::size_t scanned = 0;
  bool stopped = false;
  // A lane block and a query within the counters' limit: only the rows whose
  // count can reach the floor are read out and scored; otherwise all are.
  const auto scan_lane_block = [&](const Stretch& stretch, std::size_t q) {
    const Query& query = queries[q];
    const LaneBlockPlanes planes = arrays.lane_block(stretch.begin / lane_block_rows);
    const std::vector<std::size_t>& offsets = planes.stride == full_stride ? full_band_offsets[q] : last_band_offsets[q];
    const auto query_bits = static_cast<std::uint32_t>(offsets.size());
    const std::uint32_t least = query_bits <= similarity::sliced_query_bits_limit
                                    ? least_reaching_count(query.popcount, stretch.lowest, floor(q))
                                    : 0;
    if (least == 0) {
      loops.score_lane_block(planes.first, {offsets.data(), query_bits, query.popcount},
                             arrays.popcounts.data() + stretch.begin, scores, lane_block_rows,
                             similarity::ScoreStores::cached);
      return collect(arrays, scores, lane_block_rows, stretch.begin, collectors[q]);
    }
    if (least > query.popcount) return true;
    loops.count_lane_block(planes.first, offsets.data(), query_bits, least, counts, reaching);
    return collect_reaching(arrays, counts, reaching, query.popcount, stretch.begin, collectors[q]);
  };
  const auto scan = [&](std::size_t number) {
    // A stopped map's results are discarded: the rest need not be read. A
    // map run on the calling thread polls for signals on every check, so
    // one check per few stretches (microseconds of work) is enough.
    if (stopped || !stripe.holds(number)) return true;
    if (++scanned % stop_check_stretches == 0 && map_stopped()) {
      stopped = true;
      return true;
    }
    const Stretch& stretch = stretches[number];
    active.clear();
    for (std::size_t q = 0; q < queries.size(); ++q) {
      if (can_gain(q, stretch)) active.push_back(q);
    }
    if (active.empty()) return true;
    if (!index.segment_intact(stretch.segment)) return false;
    const std::size_t count = stretch.end - stretch.begin;
    for (const std::size_t q : active) {
      const Query& query = queries[q];
      if (stretch.in_lane_block) {
        if (!scan_lane_block(stretch, q)) return false;
      } else {
        loops.compare_run({query.words, query.popcount, arrays.tail_row(stretch.begin),
                           arrays.popcounts.data() + stretch.begin, count, arrays.words_per_row, scores});
        if (!collect(arrays, scores, count, stretch.begin, collectors[q])) return false;
      }
      if (!shared.empty()) shared[q].raise(collectors[q].floor());
    }
    return true;
  };
  const std::size_t end = stretches.size();
  if (!settings.prune) {
    for (std::size_t number = 0; number < end; ++number) {
      if (!scan(number)) return false;
    }
    return true;
  }
  // Outward from the middle query's popcount: upward while some query's
  // popcount is still above the next stretch or the stretch can still gain,
  // downward likewise.
  const std::uint32_t centre = queries[queries.size() / 2].popcount;
  std::size_t upper = static_cast<std::size_t>(
      std::partition_point(stretches.begin(), stretches.end(),
                           [centre](const Stretch& stretch) { return stretch.highest < centre; }) -
      stretches.begin());
  std::size_t lower = upper;  // the next stretch below is lower - 1
  const auto upper_done = [&] {
    if (upper == end) return true;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      if (stretches[upper].lowest < queries[q].popcount || can_gain(q, stretches[upper])) return false;
    }
    return true;
  };
  const auto lower_done = [&] {
    if (lower == 0) return true;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      if (stretches[lower - 1].highest > queries[q].popcount || can_gain(q, stretches[lower - 1])) return false;
    }
    return true;
  };
  for (;;) {
    const bool no_upper = upper_done();
    const bool no_lower = lower_done();
    if (no_upper && no_lower) return true;
    // Bound lower/centre against centre/upper, compared exactly.
    const bool take_lower =
        no_upper || (!no_lower && std::uint64_t{stretches[lower - 1].highest} * stretches[upper].lowest >
                                      std::uint64_t{centre} * centre);
    const std::size_t number = take_lower ? --lower : upper++;
    if (!scan(number)) return false;
  }
}

std::vector<Query> queries_by_popcount(const PackedMatrix& queries) {
  std::vector<Query> sorted(queries.rows);
  for (std::size_t i = 0; i < queries.rows; ++i) sorted[i] = {queries.row(i), queries.popcounts[i], i};
  // Ties by row, as a stable sort would leave them, without its buffer.
  std::sort(sorted.begin(), sorted.end(), [](const Query& x, const Query& y) {
    return x.popcount < y.popcount || (x.popcount == y.popcount && x.number < y.number);
  });
  return sorted;
}

// Blocks of neighbouring queries share each chunk of rows they read; enough
// blocks remain to keep every worker busy.
std::size_t block_size(std::size_t query_count) {
  constexpr std::size_t largest_block = 16;
  return std::clamp<std::size_t>(query_count / (4 * pool_worker_count()), 1, largest_block);
}

const CorruptIndex corrupt_rows{"the index file is corrupted: stored rows do not match their checksum"};

// Parts the rows of each query are cut into: with fewer queries than
// workers, the idle workers take parts of at least min_part_rows rows.
std::size_t parts_per_query(const SearchSettings& settings, std::size_t query_count, std::uint64_t rows) {
  if (settings.parts_per_query != 0) return settings.parts_per_query;
  constexpr std::uint64_t min_part_rows = 8192;
  if (query_count == 0) return 1;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(pool_worker_count() / query_count, rows / min_part_rows)));
}

// Which stretches a search reads: all, or for a self-join (queries numbered
// by their arranged positions) those from the one holding the first query
// of the block on, as the later rows are all it needs.
enum class RowsRead { all, from_own };

// Runs Collector-based searches over all queries; `make_collector(query)`
// makes the collector of a query, and `finish(query, ranked)` takes each
// result, for different queries at once.
template <class Collector, class MakeCollector, class Finish>
bool search_all(const SearchSettings& settings, const FingerprintIndex& index, std::span<const Query> queries,
                RowsRead rows_read, MakeCollector make_collector, Finish finish) {
  const similarity::KernelLoops loops = similarity::kernel_loops_of(settings.kernel);
  const std::vector<Stretch> all = stretches_of(index.arrays());
  const auto stretches_for = [&](const Query& first) {
    if (rows_read == RowsRead::all) return std::span<const Stretch>(all);
    const auto holding = std::partition_point(all.begin(), all.end(),
                                              [&](const Stretch& stretch) { return stretch.end <= first.number; });
    return std::span<const Stretch>(holding, all.end());
  };
  const std::uint64_t rows = index.arrays().rows;
  const std::size_t parts = parts_per_query(settings, queries.size(), rows);
  std::atomic<bool> corrupted{false};
  if (parts == 1) {
    const std::size_t block = block_size(queries.size());
    ordered_parallel_map((queries.size() + block - 1) / block, [&](std::size_t number) {
      if (corrupted.load(std::memory_order_relaxed)) return;
      const auto members = queries.subspan(number * block, std::min(block, queries.size() - number * block));
      std::vector<Collector> collectors;
      collectors.reserve(members.size());
      for (const Query& member : members) collectors.push_back(make_collector(member));
      if (!search_block<Collector>(settings, loops, index, stretches_for(members.front()), members, collectors,
                                   all_stretches, {})) {
        corrupted.store(true, std::memory_order_relaxed);
        return;
      }
      // Ranking may sort millions of hits that a stopped map discards.
      if (map_stopped()) return;
      for (std::size_t i = 0; i < members.size(); ++i) finish(members[i], collectors[i].ranked());
    });
    return !corrupted.load();
  }
  // Item i searches part i % parts of query i / parts; a part keeps its own
  // best hits, a superset of its rows' share of the query's result.
  std::vector<SharedFloor> floors(queries.size());
  std::vector<std::vector<Hit>> part_hits(queries.size() * parts);
  ordered_parallel_map(part_hits.size(), [&](std::size_t item) {
    if (corrupted.load(std::memory_order_relaxed)) return;
    const std::size_t q = item / parts;
    const std::size_t part = item % parts;
    Collector collector = make_collector(queries[q]);
    const std::span<const Stretch> stretches = stretches_for(queries[q]);
    if (!search_block<Collector>(settings, loops, index, stretches, queries.subspan(q, 1), std::span(&collector, 1),
                                 stripe_of_part(part, parts, stretches.size()), std::span(&floors[q], 1))) {
      corrupted.store(true, std::memory_order_relaxed);
      return;
    }
    if (map_stopped()) return;
    part_hits[item] = std::move(collector.ranked());
  });
  if (corrupted.load()) return false;
  // Each part's hits are ranked: the query's are their merge, cut to what
  // one collector keeps.
  ordered_parallel_map(queries.size(), [&](std::size_t q) {
    const std::size_t limit = make_collector(queries[q]).limit();
    std::size_t total = 0;
    for (std::size_t part = 0; part < parts; ++part) total += part_hits[q * parts + part].size();
    std::vector<Hit> merged;
    merged.reserve(total);
    std::vector<std::size_t> run_starts;
    for (std::size_t part = 0; part < parts; ++part) {
      // A query that keeps every row copies millions of hits per part.
      if (map_stopped()) return;
      std::vector<Hit>& ranked = part_hits[q * parts + part];
      run_starts.push_back(merged.size());
      merged.insert(merged.end(), ranked.begin(), ranked.end());
      std::vector<Hit>().swap(ranked);
    }
    if (!merge_sorted_runs(merged, std::move(run_starts), better)) return;
    if (merged.size() > limit) merged.resize(limit);
    finish(queries[q], merged);
  });
  return true;
}

// The hits of every query above a collector's floor, as offsets and flat arrays.
template <class Collector, class MakeCollector>
std::variant<ThresholdHits, CorruptIndex> threshold_hits(const SearchSettings& settings, const FingerprintIndex& index,
                                                         std::span<const Query> sorted, RowsRead rows_read,
                                                         MakeCollector make_collector) {
  std::vector<std::vector<Hit>> per_query(sorted.size());
  const bool intact = search_all<Collector>(
      settings, index, sorted, rows_read, make_collector,
      [&](const Query& query, std::vector<Hit>& ranked) { per_query[query.number] = std::move(ranked); });
  if (!intact) return corrupt_rows;
  ResultMatrix<std::int64_t> offset_matrix(1, sorted.size() + 1);
  std::int64_t* const offsets = offset_matrix.data();
  offsets[0] = 0;
  for (std::size_t q = 0; q < sorted.size(); ++q) offsets[q + 1] = offsets[q] + static_cast<std::int64_t>(per_query[q].size());
  const auto total = static_cast<std::uint64_t>(offsets[sorted.size()]);
  ThresholdHits hits{std::move(offset_matrix), ResultMatrix<std::int64_t>(1, total), ResultMatrix<float>(1, total)};
  ordered_parallel_map(sorted.size(), [&](std::size_t q) {
    for (std::size_t j = 0; j < per_query[q].size(); ++j) {
      hits.indices.data()[offsets[q] + static_cast<std::int64_t>(j)] = static_cast<std::int64_t>(per_query[q][j].index);
      hits.scores.data()[offsets[q] + static_cast<std::int64_t>(j)] = per_query[q][j].score;
    }
    std::vector<Hit>().swap(per_query[q]);
  });
  return hits;
}

SearchSettings default_settings() { return {tanimoto_kernel_name(), true, 0}; }

}  // namespace

std::variant<TopKHits, CorruptIndex> top_k(const FingerprintIndex& index, const PackedMatrix& queries,
                                           std::uint64_t k, std::span<const float> floors) {
  return detail::top_k_with(default_settings(), index, queries, k, floors);
}

std::variant<ThresholdHits, CorruptIndex> threshold_search(const FingerprintIndex& index,
                                                           const PackedMatrix& queries, float threshold) {
  return detail::threshold_search_with(default_settings(), index, queries, threshold);
}

std::variant<ThresholdHits, CorruptIndex> threshold_self_join(const FingerprintIndex& index, float threshold) {
  return detail::threshold_self_join_with(default_settings(), index, threshold);
}

namespace detail {

std::variant<TopKHits, CorruptIndex> top_k_with(const SearchSettings& settings, const FingerprintIndex& index,
                                                const PackedMatrix& queries, std::uint64_t k,
                                                std::span<const float> floors) {
  PIROVEX_CHECK(k >= 1 && queries.words_per_row == index.arrays().words_per_row);
  PIROVEX_CHECK(floors.empty() || floors.size() == queries.rows);
  const std::uint64_t width = std::min(k, index.arrays().rows);
  TopKHits hits{ResultMatrix<std::int64_t>(queries.rows, width), ResultMatrix<float>(queries.rows, width)};
  if (width == 0) return hits;
  const auto floor_of = [&](const Query& query) {
    return floors.empty() ? -std::numeric_limits<float>::infinity() : floors[query.number];
  };
  const auto fill = [&](const Query& query, std::span<const Hit> ranked) {
    const auto indices = hits.indices.row(query.number);
    const auto scores = hits.scores.row(query.number);
    for (std::size_t j = 0; j < ranked.size(); ++j) {
      indices[j] = static_cast<std::int64_t>(ranked[j].index);
      scores[j] = ranked[j].score;
    }
    // Fewer rows than k reach the floor: the rest of the row holds no hit.
    std::fill(indices.begin() + static_cast<std::ptrdiff_t>(ranked.size()), indices.end(), std::int64_t{-1});
    std::fill(scores.begin() + static_cast<std::ptrdiff_t>(ranked.size()), scores.end(),
              std::numeric_limits<float>::quiet_NaN());
  };
  const std::vector<Query> sorted = queries_by_popcount(queries);
  // An empty query scores 0.0 against every row: the first rows of the
  // library, or none above a positive floor.
  std::size_t empty_queries = 0;
  if (settings.prune) {
    while (empty_queries < sorted.size() && sorted[empty_queries].popcount == 0) {
      const Query& query = sorted[empty_queries++];
      if (floor_of(query) > 0.0f) {
        fill(query, {});
        continue;
      }
      const auto indices = hits.indices.row(query.number);
      std::iota(indices.begin(), indices.end(), std::int64_t{0});
      std::ranges::fill(hits.scores.row(query.number), 0.0f);
    }
  }
  const bool intact = search_all<BestHits>(
      settings, index, std::span(sorted).subspan(empty_queries), RowsRead::all,
      [&](const Query& query) { return BestHits(width, floor_of(query)); },
      [&](const Query& query, const std::vector<Hit>& ranked) { fill(query, ranked); });
  if (!intact) return corrupt_rows;
  return hits;
}

std::variant<ThresholdHits, CorruptIndex> threshold_search_with(const SearchSettings& settings,
                                                                const FingerprintIndex& index,
                                                                const PackedMatrix& queries, float threshold) {
  PIROVEX_CHECK(queries.words_per_row == index.arrays().words_per_row);
  return threshold_hits<ThresholdHitList>(settings, index, queries_by_popcount(queries), RowsRead::all,
                                          [threshold](const Query&) { return ThresholdHitList(threshold); });
}

std::variant<ThresholdHits, CorruptIndex> threshold_self_join_with(const SearchSettings& settings,
                                                                   const FingerprintIndex& index, float threshold) {
  const IndexArrays& arrays = index.arrays();
  // The queries are the rows themselves, read out of the layout: every
  // segment is checked first, since a query is read before any search
  // would check its segment.
  std::atomic<bool> corrupted{false};
  ordered_parallel_map(arrays.segment_count(), [&](std::size_t segment) {
    if (!index.segment_intact(segment)) corrupted.store(true, std::memory_order_relaxed);
  });
  if (corrupted.load()) return corrupt_rows;
  PackedMatrix rows{arrays.rows, arrays.words_per_row, UninitialisedArray<std::uint64_t>(arrays.rows * arrays.words_per_row),
                    UninitialisedArray<std::uint32_t>(arrays.rows)};
  constexpr std::size_t rows_per_item = 1024;
  ordered_parallel_map((arrays.rows + rows_per_item - 1) / rows_per_item, [&](std::size_t item) {
    const std::uint64_t end = std::min<std::uint64_t>(arrays.rows, (item + 1) * rows_per_item);
    for (std::uint64_t position = item * rows_per_item; position < end; ++position) {
      arrays.arranged_row(position, rows.words.data() + position * arrays.words_per_row);
      rows.popcounts[position] = arrays.popcounts[position];
    }
  });
  // In arranged order already: sorting by popcount, ties by number, keeps it.
  return threshold_hits<LaterRowHitList>(settings, index, queries_by_popcount(rows), RowsRead::from_own,
                                         [threshold](const Query& query) { return LaterRowHitList(threshold, query.number); });
}

}  // namespace detail

}  // namespace pirovex
