// The search picks, among all steps of the walk that the limits allow, the
// one the walk would end with; it does not walk them. The walk runs a step
// counter s from (tseg1_max + tseg2_max) * 2 + 1 down to (tseg1_min +
// tseg2_min) * 2; step s stands for the segment total s / 2, and odd steps
// take the prescaler one higher. A step whose bitrate misses by more than the
// error limit, or whose total has no split, is no candidate. Among the
// candidates the smallest bitrate error wins, then the smallest deviation of
// the sample point, then the one met last (the smallest step); the walk ends
// at the first step exact in both, so among those the largest step wins.
//
// Since the result is the minimum of that key, the candidates may be visited
// in any order and whole runs of them judged at once. Up to kWalkedQuanta
// quanta per bit the steps are judged one by one. Above, C / (N x B) takes
// about 2 x sqrt(C / B) values at most, so the quanta fall into as many blocks
// with one prescaler per step parity; in a block the bitrate reached falls as
// the quanta grow, and the deviation, run by run, moves one way only
// (DeviationMap), so each block is judged with a few evaluations. The work is
// thus bounded by the limits and the error window, never by C / B.
#include "bit_timing.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace {

constexpr uint32_t kNoError = 0xFFFFFFFFu;
constexpr uint64_t kWalkedQuanta = 1024;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// How a split candidate came by its phase 2. Over a run of quanta per bit on
// which the path stays the same, the sample point reached moves one way only.
enum class Path {
    none,     // tseg1 would need holding at a maximum longer than the total
    held,     // tseg1 held at tseg1_max: reached (tseg1_max + 1) x 1000 / N falls
    clamped,  // phase 2 held at a tseg2 bound: reached (N - bound) x 1000 / N rises
    aimed,    // phase 2 as the sample point asks for it
};

struct Candidate {
    Path path;
    uint64_t phase1;
    uint64_t phase2;
    bool qualifies;
    uint32_t deviation;  // TAMBER_NO_SPLIT unless it qualifies
};

// Candidate k (0 or 1) of the split of `total`.
Candidate split_candidate(const tamber_capability& l, uint32_t sample_point, uint64_t total, uint64_t k) {
    const uint64_t quanta = total + 1;
    const uint64_t before_phase2 = uint64_t{sample_point} * quanta / 1000 + k;
    const uint64_t aimed = before_phase2 < quanta ? quanta - before_phase2 : 0;
    Candidate c{aimed < l.tseg2_min || aimed > l.tseg2_max ? Path::clamped : Path::aimed, 0, aimed, false,
                TAMBER_NO_SPLIT};
    if (c.phase2 < l.tseg2_min) c.phase2 = l.tseg2_min;
    if (c.phase2 > l.tseg2_max) c.phase2 = l.tseg2_max;
    c.phase1 = total - c.phase2;
    // A phase 2 longer than the whole total leaves tseg1 short of zero, which
    // is held at tseg1_max like a tseg1 too long; where that needs a negative
    // phase 2 in turn, there is no candidate.
    if (c.phase2 > total || c.phase1 > l.tseg1_max) {
        if (l.tseg1_max > total) return {Path::none, 0, 0, false, TAMBER_NO_SPLIT};
        c.path = Path::held;
        c.phase1 = l.tseg1_max;
        c.phase2 = total - c.phase1;
    }
    const uint64_t reached = (quanta - c.phase2) * 1000 / quanta;
    c.qualifies = reached <= sample_point;
    if (c.qualifies) c.deviation = static_cast<uint32_t>(sample_point - reached);
    return c;
}

uint32_t deviation_at(const tamber_capability& l, uint32_t sample_point, uint64_t quanta) {
    const uint32_t first = split_candidate(l, sample_point, quanta - 1, 0).deviation;
    return std::min(first, split_candidate(l, sample_point, quanta - 1, 1).deviation);
}

// The first n in [lo, hi] for which `holds`, which is false and then true
// over the range; hi + 1 when it never holds.
template <typename Holds>
uint64_t first_where(uint64_t lo, uint64_t hi, Holds holds) {
    uint64_t end = hi + 1;
    while (lo < end) {
        const uint64_t mid = lo + (end - lo) / 2;
        if (holds(mid)) {
            end = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// The smallest deviation over some quanta, and the first and the last
// quanta that reach it.
struct Extent {
    uint32_t deviation = TAMBER_NO_SPLIT;
    uint64_t first = 0;
    uint64_t last = 0;
};

// The deviation of the split over quanta per bit above 1000, as runs on
// which each candidate k follows one path and qualifies throughout. The
// conditions that choose the path each hold on a prefix or a suffix of the
// quanta (phase 2 grows by at most one per quantum, before and after its
// clamps), so each candidate has at most six runs.
class DeviationMap {
    static constexpr size_t kRuns = 12;

  public:
    DeviationMap(const tamber_capability& l, uint32_t sample_point, uint64_t lo, uint64_t hi)
        : limits_(l),
          sample_point_(sample_point),
          period_(1000 / std::gcd(uint64_t{sample_point}, uint64_t{1000})) {
        for (uint64_t k = 0; k < 2; ++k) add_runs(k, lo, hi);
    }

    // Ranges of quanta in ascending order, none touching the next, that
    // cover every quanta with a split, or with a deviation of 0.
    struct Ranges {
        std::array<std::array<uint64_t, 2>, kRuns> range;
        size_t count = 0;
    };
    Ranges ranges(bool exact_only) const {
        Ranges out;
        for (size_t i = 0; i < count_; ++i) {
            const Run& r = runs_[i];
            std::array<uint64_t, 2> range{r.lo, r.hi};
            if (exact_only) {
                if (run_smallest(r, r.lo, r.hi) != 0) continue;
                const Extent e = run_extent(r, r.lo, r.hi, 0);
                range = {e.first, e.last};
            }
            size_t at = out.count++;
            for (; at > 0 && out.range[at - 1][0] > range[0]; --at) out.range[at] = out.range[at - 1];
            out.range[at] = range;
        }
        size_t merged = 0;
        for (size_t i = 0; i < out.count; ++i) {
            if (merged > 0 && out.range[i][0] <= out.range[merged - 1][1] + 1) {
                out.range[merged - 1][1] = std::max(out.range[merged - 1][1], out.range[i][1]);
            } else {
                out.range[merged++] = out.range[i];
            }
        }
        out.count = merged;
        return out;
    }

    // The first and the last quanta in [x, y] with a split; y + 1 and x - 1
    // when there are none.
    uint64_t first_valid(uint64_t x, uint64_t y) const {
        uint64_t first = y + 1;
        for (size_t i = 0; i < count_; ++i) {
            const Run& r = runs_[i];
            if (r.hi >= x && r.lo <= y) first = std::min(first, std::max(x, r.lo));
        }
        return first;
    }
    uint64_t last_valid(uint64_t x, uint64_t y) const {
        uint64_t last = x - 1;
        for (size_t i = 0; i < count_; ++i) {
            const Run& r = runs_[i];
            if (r.hi >= x && r.lo <= y) last = std::max(last, std::min(y, r.hi));
        }
        return last;
    }

    // The smallest deviation in [x, y]; where it is at most `wanted`, also
    // the first and the last quanta that reach it.
    Extent smallest(uint64_t x, uint64_t y, uint32_t wanted) const {
        std::array<uint32_t, kRuns> of_run{};
        Extent best;
        for (size_t i = 0; i < count_; ++i) {
            const Run& r = runs_[i];
            of_run[i] = r.hi < x || r.lo > y ? TAMBER_NO_SPLIT
                                             : run_smallest(r, std::max(x, r.lo), std::min(y, r.hi));
            best.deviation = std::min(best.deviation, of_run[i]);
        }
        if (best.deviation > wanted) return best;
        bool placed = false;
        for (size_t i = 0; i < count_; ++i) {
            if (of_run[i] != best.deviation) continue;
            const Run& r = runs_[i];
            const Extent e = run_extent(r, std::max(x, r.lo), std::min(y, r.hi), best.deviation);
            best.first = placed ? std::min(best.first, e.first) : e.first;
            best.last = placed ? std::max(best.last, e.last) : e.last;
            placed = true;
        }
        return best;
    }

  private:
    struct Run {
        uint64_t lo;
        uint64_t hi;
        uint64_t k;
        Path path;
    };

    uint32_t deviation(const Run& r, uint64_t quanta) const {
        return split_candidate(limits_, sample_point_, quanta - 1, r.k).deviation;
    }

    // Aimed, candidate 1 reaches the sample point exactly above 1000 quanta;
    // candidate 0 does where 1000 divides sample point x quanta, and falls one
    // short elsewhere.
    uint32_t run_smallest(const Run& r, uint64_t u, uint64_t v) const {
        switch (r.path) {
            case Path::held:
                return deviation(r, u);
            case Path::clamped:
                return deviation(r, v);
            default:
                return r.k == 1 || next_multiple(u) <= v ? 0 : 1;
        }
    }

    Extent run_extent(const Run& r, uint64_t u, uint64_t v, uint32_t d) const {
        const auto above = [&](uint64_t n) { return deviation(r, n) > d; };
        const auto at_most = [&](uint64_t n) { return deviation(r, n) <= d; };
        switch (r.path) {
            case Path::held:
                return {d, u, first_where(u, v, above) - 1};
            case Path::clamped:
                return {d, first_where(u, v, at_most), v};
            default:
                if (r.k == 1 || d == 1) return {d, u, v};
                return {d, next_multiple(u), v / period_ * period_};
        }
    }

    uint64_t next_multiple(uint64_t n) const { return (n + period_ - 1) / period_ * period_; }

    bool condition(int which, uint64_t n, uint64_t k) const {
        const uint64_t before_phase2 = uint64_t{sample_point_} * n / 1000 + k;
        const uint64_t aimed = before_phase2 < n ? n - before_phase2 : 0;
        const uint64_t phase2 =
            std::min<uint64_t>(std::max<uint64_t>(aimed, limits_.tseg2_min), limits_.tseg2_max);
        switch (which) {
            case 0:
                return aimed < limits_.tseg2_min;
            case 1:
                return aimed > limits_.tseg2_max;
            case 2:
                return phase2 >= n;
            case 3:
                return phase2 < n && n - 1 - phase2 > limits_.tseg1_max;
            default:
                return limits_.tseg1_max >= n;
        }
    }

    void add_runs(uint64_t k, uint64_t lo, uint64_t hi) {
        std::array<uint64_t, 7> starts{lo};
        size_t count = 1;
        for (int which = 0; which < 5; ++which) {
            const bool at_lo = condition(which, lo, k);
            if (condition(which, hi, k) == at_lo) continue;
            const uint64_t start =
                first_where(lo, hi, [&](uint64_t n) { return condition(which, n, k) != at_lo; });
            size_t at = count++;
            for (; starts[at - 1] > start; --at) starts[at] = starts[at - 1];
            starts[at] = start;
        }
        for (size_t i = 0; i < count; ++i) {
            if (i + 1 < count && starts[i + 1] == starts[i]) continue;
            Run r{starts[i], i + 1 < count ? starts[i + 1] - 1 : hi, k,
                  split_candidate(limits_, sample_point_, starts[i] - 1, k).path};
            const auto qualifies = [&](uint64_t n) { return deviation(r, n) != TAMBER_NO_SPLIT; };
            if (r.path == Path::none) continue;
            if (r.path == Path::held) r.lo = first_where(r.lo, r.hi, qualifies);
            if (r.path == Path::clamped) {
                r.hi = first_where(r.lo, r.hi, [&](uint64_t n) { return !qualifies(n); }) - 1;
            }
            if (r.lo <= r.hi) runs_[count_++] = r;
        }
    }

    const tamber_capability& limits_;
    uint32_t sample_point_;
    uint64_t period_;
    std::array<Run, kRuns> runs_{};
    size_t count_ = 0;
};

// A candidate step; `found` is false for none.
struct Step {
    bool found = false;
    uint32_t error = kNoError;
    uint32_t deviation = TAMBER_NO_SPLIT;
    uint64_t step = 0;
    uint64_t brp = 0;

    bool exact() const { return found && error == 0 && deviation == 0; }
};

// The walk's preference as a key: whether the walk would end with `a` rather
// than `b`.
bool preferred(const Step& a, const Step& b) {
    if (!a.found || !b.found) return a.found;
    if (a.error != b.error) return a.error < b.error;
    if (a.deviation != b.deviation) return a.deviation < b.deviation;
    return a.exact() ? a.step > b.step : a.step < b.step;
}

class Search {
  public:
    Search(uint32_t clock_hz, uint32_t bitrate, const tamber_capability& l)
        : l_(l),
          clock_(clock_hz),
          bitrate_(bitrate),
          sample_point_(tamber_nominal_sample_point(bitrate)),
          // The largest error whose per-mille value, truncated, is 50.
          max_error_((51 * uint64_t{bitrate} - 1) / 1000),
          brp_min_((std::max<uint64_t>(l.brp_min, 1) + l.brp_inc - 1) / l.brp_inc * l.brp_inc),
          brp_max_(uint64_t{l.brp_max} / l.brp_inc * l.brp_inc) {}

    Step run() {
        if (brp_min_ > brp_max_) return best_;
        // Quanta per bit that some allowed prescaler brings within the error
        // window; the segment ranges bound them too.
        uint64_t lo = uint64_t{l_.tseg1_min} + l_.tseg2_min + 1;
        uint64_t hi = uint64_t{l_.tseg1_max} + l_.tseg2_max + 1;
        hi = std::min(hi, clock_ / ((bitrate_ - max_error_) * brp_min_));
        lo = std::max(lo, clock_ / (bitrate_ + max_error_ + 1) / brp_max_ + 1);
        // A step's prescaler is C / (N x B) or one more, rounded down to a
        // multiple of brp_inc.
        const uint64_t ratio = clock_ / bitrate_;
        if (brp_min_ > 1) hi = std::min(hi, ratio / (brp_min_ - 1));
        lo = std::max(lo, ratio / (brp_max_ + l_.brp_inc) + 1);
        if (lo > hi) return best_;

        if (hi > kWalkedQuanta) {
            const uint64_t above = std::max(lo, kWalkedQuanta + 1);
            const DeviationMap map(l_, sample_point_, above, hi);
            const DeviationMap::Ranges exact = map.ranges(true);
            for (size_t i = exact.count; i-- > 0 && !best_.exact();) {
                exact_in_blocks(map, exact.range[i][0], exact.range[i][1]);
            }
            if (best_.exact()) return best_;
            walk(lo, std::min(hi, kWalkedQuanta));
            if (best_.exact()) return best_;
            const DeviationMap::Ranges valid = map.ranges(false);
            for (size_t i = 0; i < valid.count; ++i)
                closest_in_range(map, valid.range[i][0], valid.range[i][1], kUnknown);
        } else {
            walk(lo, hi);
        }
        return best_;
    }

  private:
    uint64_t reached(uint64_t brp, uint64_t quanta) const { return clock_ / (brp * quanta); }
    uint64_t brp_of(uint64_t p) const { return p / l_.brp_inc * l_.brp_inc; }
    bool allowed(uint64_t brp) const { return brp >= brp_min_ && brp <= brp_max_; }

    void consider(uint64_t error, uint32_t deviation, uint64_t quanta, uint64_t odd, uint64_t brp) {
        const Step s{true, static_cast<uint32_t>(error), deviation, 2 * (quanta - 1) + odd, brp};
        if (preferred(s, best_)) best_ = s;
    }

    // The steps one by one, from the top, as the walk meets them.
    void walk(uint64_t lo, uint64_t hi) {
        for (uint64_t quanta = hi; quanta >= lo; --quanta) {
            for (uint64_t odd = 2; odd-- > 0;) {
                const uint64_t brp = brp_of(clock_ / (quanta * bitrate_) + odd);
                if (!allowed(brp)) continue;
                const uint64_t r = reached(brp, quanta);
                const uint64_t error = r > bitrate_ ? r - bitrate_ : bitrate_ - r;
                if (error > max_error_ || (best_.found && error > best_.error)) continue;
                const uint32_t deviation = deviation_at(l_, sample_point_, quanta);
                if (deviation == TAMBER_NO_SPLIT) continue;
                consider(error, deviation, quanta, odd, brp);
                if (best_.exact()) return;
            }
        }
    }

    // Blocks of quanta [a, b] over which C / (N x B) is one value p, from the
    // top or from the bottom; `visit(a, b, p)` returns false to stop.
    template <typename Visit>
    void blocks(uint64_t lo, uint64_t hi, bool from_top, Visit visit) const {
        const uint64_t ratio = clock_ / bitrate_;
        if (from_top) {
            for (uint64_t b = hi; b >= lo;) {
                const uint64_t p = ratio / b;
                const uint64_t a = std::max(lo, ratio / (p + 1) + 1);
                if (!visit(a, b, p)) return;
                b = a - 1;
            }
        } else {
            for (uint64_t a = lo; a <= hi;) {
                const uint64_t p = ratio / a;
                const uint64_t b = p == 0 ? hi : std::min(hi, ratio / p);
                if (!visit(a, b, p)) return;
                a = b + 1;
            }
        }
    }

    // Exact steps are the best there are, and among them the largest wins:
    // from the top, the first block that holds one ends the search.
    void exact_in_blocks(const DeviationMap& map, uint64_t lo, uint64_t hi) {
        blocks(lo, hi, true, [&](uint64_t a, uint64_t b, uint64_t p) {
            for (uint64_t odd = 0; odd < 2; ++odd) {
                const uint64_t brp = brp_of(p + odd);
                if (!allowed(brp)) continue;
                // The quanta that reach the bitrate exactly at this prescaler.
                const uint64_t u = std::max(a, clock_ / (brp * (bitrate_ + 1)) + 1);
                const uint64_t v = std::min(b, clock_ / (brp * bitrate_));
                if (u > v) continue;
                const Extent e = map.smallest(u, v, 0);
                if (e.deviation == 0) consider(0, 0, e.last, odd, brp);
            }
            return !best_.exact();
        });
    }

    // No step is exact. The quanta are halved and, once the best has no
    // error, the half with the smaller deviation goes first; a range holds
    // nothing better when its smallest deviation is larger than the best's,
    // or equal to it with every step above the best's. `floor` is the
    // range's smallest deviation, or kUnknown.
    void closest_in_range(const DeviationMap& map, uint64_t x, uint64_t y, uint32_t floor) {
        const bool settling = best_.found && best_.error == 0;
        if (settling) {
            if (floor == kUnknown) floor = map.smallest(x, y, 0).deviation;
            if (floor > best_.deviation || (floor == best_.deviation && x > best_.step / 2 + 1)) return;
        }
        const uint64_t ratio = clock_ / bitrate_;
        const uint64_t p = ratio / x;
        if (ratio / y == p) {
            for (uint64_t odd = 0; odd < 2; ++odd) {
                const uint64_t brp = brp_of(p + odd);
                if (allowed(brp)) closest_in_block(map, x, y, odd, brp);
            }
            return;
        }
        // Cut at a block's end near the middle.
        const uint64_t mid = x + (y - x) / 2;
        const uint64_t at_mid = ratio / mid;
        uint64_t end = at_mid == 0 ? y : std::min(y, ratio / at_mid);
        if (end == y) end = ratio / (at_mid + 1);
        if (!settling) {
            closest_in_range(map, x, end, kUnknown);
            closest_in_range(map, end + 1, y, kUnknown);
            return;
        }
        const uint32_t lower = map.smallest(x, end, 0).deviation;
        const uint32_t upper = map.smallest(end + 1, y, 0).deviation;
        if (upper < lower) {
            closest_in_range(map, end + 1, y, upper);
            closest_in_range(map, x, end, lower);
        } else {
            closest_in_range(map, x, end, lower);
            closest_in_range(map, end + 1, y, upper);
        }
    }

    // In a block, with one prescaler, the bitrate reached falls as the quanta
    // grow: the error falls up to the last quanta that reach at least the
    // bitrate, and rises after. On each side the candidate closest to that
    // point has the smallest error, shared by all quanta that reach the same
    // bitrate.
    void closest_in_block(const DeviationMap& map, uint64_t a, uint64_t b, uint64_t odd, uint64_t brp) {
        const uint64_t turn = clock_ / (brp * bitrate_);
        if (a <= turn) {
            const uint64_t top = std::min(b, turn);
            if (worth(reached(brp, top) - bitrate_)) {
                const uint64_t h = map.last_valid(a, top);
                const uint64_t r = h >= a ? reached(brp, h) : 0;
                if (h >= a && worth(r - bitrate_)) {
                    const uint64_t u = std::max(a, clock_ / (brp * (r + 1)) + 1);
                    judge(map, u, h, r - bitrate_, odd, brp);
                }
            }
        }
        if (b > turn) {
            const uint64_t bottom = std::max(a, turn + 1);
            if (worth(bitrate_ - reached(brp, bottom))) {
                const uint64_t n = map.first_valid(bottom, b);
                const uint64_t r = n <= b ? reached(brp, n) : 0;
                if (n <= b && worth(bitrate_ - r)) {
                    const uint64_t v = r == 0 ? b : std::min(b, clock_ / (brp * r));
                    judge(map, n, v, bitrate_ - r, odd, brp);
                }
            }
        }
    }

    bool worth(uint64_t error) const { return error <= max_error_ && (!best_.found || error <= best_.error); }

    void judge(const DeviationMap& map, uint64_t u, uint64_t v, uint64_t error, uint64_t odd, uint64_t brp) {
        const uint32_t wanted = best_.found && error == best_.error ? best_.deviation : TAMBER_NO_SPLIT - 1;
        const Extent e = map.smallest(u, v, wanted);
        if (e.deviation > wanted) return;
        consider(error, e.deviation, error == 0 && e.deviation == 0 ? e.last : e.first, odd, brp);
    }

    const tamber_capability& l_;
    uint64_t clock_;
    uint64_t bitrate_;
    uint32_t sample_point_;
    uint64_t max_error_;
    uint64_t brp_min_;
    uint64_t brp_max_;
    Step best_;
};

}  // namespace

tamber_calc_timing tamber_calc_timing_for(uint32_t bitrate) {
    tamber_calc_timing calc{};
    calc.bitrate = bitrate;
    return calc;
}

uint32_t tamber_nominal_sample_point(uint32_t bitrate) {
    if (bitrate > 800000) return 750;
    if (bitrate > 500000) return 800;
    return 875;
}

uint32_t tamber_split_segments(const tamber_capability* limits, uint32_t sample_point, uint32_t total,
                               uint32_t* tseg1, uint32_t* tseg2) {
    Candidate best{Path::none, 0, 0, false, TAMBER_NO_SPLIT};
    for (uint64_t k = 0; k < 2; ++k) {
        const Candidate c = split_candidate(*limits, sample_point, total, k);
        // At equal deviation the first candidate stays.
        if (c.deviation < best.deviation) best = c;
    }
    if (best.qualifies) {
        *tseg1 = static_cast<uint32_t>(best.phase1);
        *tseg2 = static_cast<uint32_t>(best.phase2);
    }
    return best.deviation;
}

int tamber_find_bit_timing(uint32_t clock_hz, tamber_calc_timing* calc, const tamber_capability* limits) {
    const uint32_t bitrate = calc->bitrate;
    if (bitrate == 0 || limits->brp_inc == 0) return -1;
    const Step best = Search(clock_hz, bitrate, *limits).run();
    if (!best.found) return -1;
    // Every candidate's total has a split.
    uint32_t tseg1 = 0;
    uint32_t tseg2 = 0;
    tamber_split_segments(limits, tamber_nominal_sample_point(bitrate), static_cast<uint32_t>(best.step / 2),
                          &tseg1, &tseg2);
    calc->prop_seg = tseg1 / 2;
    calc->phase_seg1 = tseg1 - calc->prop_seg;
    calc->phase_seg2 = tseg2;
    calc->sjw = 1;
    calc->brp = static_cast<uint32_t>(best.brp);
    return 0;
}

tamber_timing tamber_timing_of(const tamber_calc_timing& calc) {
    tamber_timing timing{};
    timing.prop_seg = calc.prop_seg;
    timing.phase_seg1 = calc.phase_seg1;
    timing.phase_seg2 = calc.phase_seg2;
    timing.sjw = calc.sjw;
    timing.brp = calc.brp;
    return timing;
}
