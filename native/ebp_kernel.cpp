// The Monte Carlo EBP on every core: XLA FFI kernels over a census of unit rows.
//
// One synthetic census of an area in one draw is
//     y*_j = x_j'beta + (u_mean + z·u_scale) + e_j·sigma_e,   y_j = g⁻¹(y*_j) − shift,
// with z and e_j standard normals of the counter-based generator of
// ebp_random.h, keyed by the draw's key and counted by (global area, unit).
// Three targets share that census:
//   orvo_sae_ebp_indicators  the built-in indicators of every area, averaged
//                            over the draws, without ever storing a census;
//   orvo_sae_ebp_population  the censuses themselves, for caller-supplied
//                            indicator functions;
//   orvo_sae_ebp_normals     the same normals for given areas and units (the
//   orvo_sae_ebp_normals_at  bootstrap sample is part of its population);
// and orvo_sae_philox gives the generator's own words for given counters. The
// first two also give the weight of each area's infinite outcomes over all
// draws (their number when every unit weighs 1), an output of its own, which
// the fits report.
//
// A census is the rows of its units, an area's units one run of rows (its
// first row and unit count), with optional unit weights: a padded block is the
// same thing with runs of equal length and its mask as the weights.
//
// Work is split into items of (batch element, area, run of draws) whose
// boundaries depend only on the shapes, each item sums its draws in order and
// the items of an area are added in order: the result does not depend on the
// number of threads. Leading dimensions beyond an input's own rank are batch
// dimensions (how `jax.vmap` reaches the kernel with vmap_method
// "expand_dims"); a size-1 batch dimension is shared by the whole batch.

#include "ebp_kernel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "ebp_random.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace orvo_sae_native {
namespace {

// ---------------------------------------------------------------------------
// Threads

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int worker_count(std::int64_t n_items) {
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(available_cores(), n_items)));
}

// Calls fn(worker, item) once for every item in [0, n_items), on `workers`
// threads taking the next item as they come free.
template <class Fn>
void parallel_for(std::int64_t n_items, int workers, const Fn& fn) {
    std::atomic<std::int64_t> next{0};
    auto run = [&](int worker) {
        for (std::int64_t item = next.fetch_add(1); item < n_items; item = next.fetch_add(1)) {
            fn(worker, item);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers - 1));
    for (int worker = 1; worker < workers; ++worker) {
        threads.emplace_back(run, worker);
    }
    run(0);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// ---------------------------------------------------------------------------
// Batched operands

// An input whose last `base_rank` dimensions are its own and whose leading
// ones are broadcast against the batch shape of the output.
class Operand {
public:
    Operand(const void* data, ffi::Span<const std::int64_t> dims, std::size_t base_rank, std::size_t element_bytes)
        : data_(static_cast<const char*>(data)), dims_(dims.begin(), dims.end()), base_rank_(base_rank),
          element_bytes_(element_bytes) {}

    // Fixes the byte stride of every batch dimension; false when a leading
    // dimension is neither 1 nor the batch's.
    bool bind(const std::vector<std::int64_t>& batch_shape) {
        if (dims_.size() < base_rank_ || dims_.size() - base_rank_ > batch_shape.size()) {
            return false;
        }
        const std::size_t lead = dims_.size() - base_rank_;
        std::int64_t stride = static_cast<std::int64_t>(element_bytes_);
        for (std::size_t i = lead; i < dims_.size(); ++i) {
            stride *= dims_[i];
        }
        strides_.assign(batch_shape.size(), 0);
        for (std::size_t i = lead; i-- > 0;) {
            const std::size_t batch_dim = batch_shape.size() - lead + i;
            if (dims_[i] != 1 && dims_[i] != batch_shape[batch_dim]) {
                return false;
            }
            strides_[batch_dim] = dims_[i] == 1 ? 0 : stride;
            stride *= dims_[i];
        }
        batch_shape_ = batch_shape;
        return true;
    }

    std::int64_t dim(std::size_t i) const { return dims_[dims_.size() - base_rank_ + i]; }

    const char* at(std::int64_t batch) const {
        std::int64_t offset = 0;
        for (std::size_t i = batch_shape_.size(); i-- > 0;) {
            offset += (batch % batch_shape_[i]) * strides_[i];
            batch /= batch_shape_[i];
        }
        return data_ + offset;
    }

    template <class T>
    const T* typed(std::int64_t batch) const {
        return reinterpret_cast<const T*>(at(batch));
    }

private:
    const char* data_;
    std::vector<std::int64_t> dims_;
    std::size_t base_rank_;
    std::size_t element_bytes_;
    std::vector<std::int64_t> strides_;
    std::vector<std::int64_t> batch_shape_;
};

Operand operand(ffi::AnyBuffer buffer, std::size_t base_rank) {
    return Operand(buffer.untyped_data(), buffer.dimensions(), base_rank, ffi::ByteWidth(buffer.element_type()));
}

bool is_float(ffi::AnyBuffer buffer) {
    return buffer.element_type() == ffi::DataType::F32 || buffer.element_type() == ffi::DataType::F64;
}

// Element `index` of a float32 or float64 array, as float32 and as float64.
inline float load_float(const char* base, bool is_double, std::int64_t index) {
    if (is_double) {
        return static_cast<float>(reinterpret_cast<const double*>(base)[index]);
    }
    return reinterpret_cast<const float*>(base)[index];
}

inline double load_double(const char* base, bool is_double, std::int64_t index) {
    if (is_double) {
        return reinterpret_cast<const double*>(base)[index];
    }
    return reinterpret_cast<const float*>(base)[index];
}

std::int64_t product(const std::vector<std::int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// ---------------------------------------------------------------------------
// One census: its areas as runs of unit rows, and what the kernels need of them

// An area's units are the rows first … first + length − 1 of the census; a
// weighted area ends at its last unit of non-zero weight, and is `dense` when
// every weight up to there is 1.0.
struct Row {
    std::int64_t first = 0;
    std::int64_t length = 0;
    double weight = 0.0;  // the sum of the unit weights, N_i
    bool dense = true;
};

enum class Kind { kIdentity, kExp, kPower };

// The inverse transformation: y = y* ("none"), exp(y*) ("log", and Box-Cox
// with |lambda| < 1e-4), (lambda·y* + 1)^(1/lambda) (Box-Cox). A base
// lambda·y* + 1 <= 0 has no real power: for lambda < 0 it lies above every
// finite outcome (the forward transform of any y > 0 is below -1/lambda), so
// +inf; for lambda > 0 below the bottom of the scale, so NaN, counted as 0.0.
struct BackTransform {
    Kind kind = Kind::kIdentity;
    float lmbda = 1.0f;
    float inv_lmbda = 1.0f;
    float beyond_domain = __builtin_nanf("");
};

// Transformation codes, as the Python side numbers them.
enum Transformation : std::int32_t { kBoxCox = 0, kLog = 1, kNoTransformation = 2 };

bool known_transformation(std::int32_t code) { return code == kBoxCox || code == kLog || code == kNoTransformation; }

BackTransform back_transform(std::int32_t transformation, float lmbda) {
    BackTransform out;
    if (transformation == kLog) {
        out.kind = Kind::kExp;
    } else if (transformation == kBoxCox) {
        const float magnitude = lmbda < 0.0f ? -lmbda : lmbda;
        out.kind = magnitude < 1e-4f ? Kind::kExp : Kind::kPower;
        out.lmbda = magnitude < 1e-6f ? 1e-6f : lmbda;
        out.inv_lmbda = 1.0f / out.lmbda;
        if (out.lmbda < 0.0f) {
            out.beyond_domain = __builtin_inff();
        }
    }
    return out;
}

// The inputs every census kernel reads, bound to the batch shape.
//   keys (D, 2) u32 · x (U, c) f32|f64 · weight (U) f32|f64, or (0) when every
//   unit weighs 1 · start (A) and count (A) s32|s64: area a's units are the rows
//   start[a] … start[a] + count[a] − 1 of x · beta (c), or (c + 1) with the
//   intercept first, f32 · u_mean (A) f32 · u_scale (A) f32 · area (A) s32 ·
//   params (4) f32: sigma_e, lambda, shift, poverty line.
struct Census {
    Census(ffi::AnyBuffer keys_buffer, ffi::AnyBuffer x_buffer, ffi::AnyBuffer weight_buffer,
           ffi::AnyBuffer start_buffer, ffi::AnyBuffer count_buffer, ffi::AnyBuffer beta_buffer,
           ffi::AnyBuffer u_mean_buffer, ffi::AnyBuffer u_scale_buffer, ffi::AnyBuffer area_buffer,
           ffi::AnyBuffer params_buffer)
        : keys(operand(keys_buffer, 2)), x(operand(x_buffer, 2)), weight(operand(weight_buffer, 1)),
          start(operand(start_buffer, 1)), count(operand(count_buffer, 1)), beta(operand(beta_buffer, 1)),
          u_mean(operand(u_mean_buffer, 1)), u_scale(operand(u_scale_buffer, 1)), area(operand(area_buffer, 1)),
          params(operand(params_buffer, 1)), x_double(x_buffer.element_type() == ffi::DataType::F64),
          weight_double(weight_buffer.element_type() == ffi::DataType::F64),
          start_wide(start_buffer.element_type() == ffi::DataType::S64),
          count_wide(count_buffer.element_type() == ffi::DataType::S64) {}

    Operand keys, x, weight, start, count, beta, u_mean, u_scale, area, params;
    bool x_double, weight_double, start_wide, count_wide;
    std::int64_t batch = 0, draws = 0, areas = 0, units = 0, columns = 0;
    bool weighted = false, intercept = false;
    // Rows of each distinct (start, count, weight) of the batch, and which one
    // each element uses.
    std::vector<std::vector<Row>> rows;
    std::vector<std::size_t> layout_of;
    std::int64_t max_length = 0;

    const Row& row(std::int64_t b, std::int64_t a) const { return rows[layout_of[b]][a]; }
};

ffi::Error bind_census(Census& census, const std::vector<std::int64_t>& batch_shape) {
    Operand* all[] = {&census.keys,   &census.x,       &census.weight, &census.start, &census.count,
                      &census.beta,   &census.u_mean,  &census.u_scale, &census.area, &census.params};
    for (Operand* op : all) {
        if (!op->bind(batch_shape)) {
            return ffi::Error::InvalidArgument("orvo_sae census kernel: batch dimensions do not broadcast");
        }
    }
    census.batch = product(batch_shape);
    census.draws = census.keys.dim(0);
    census.units = census.x.dim(0);
    census.columns = census.x.dim(1);
    census.areas = census.start.dim(0);
    census.weighted = census.weight.dim(0) != 0;
    census.intercept = census.beta.dim(0) == census.columns + 1;
    const bool shapes_agree = census.keys.dim(1) == 2 && (!census.weighted || census.weight.dim(0) == census.units) &&
                              census.count.dim(0) == census.areas &&
                              (census.intercept || census.beta.dim(0) == census.columns) &&
                              census.u_mean.dim(0) == census.areas && census.u_scale.dim(0) == census.areas &&
                              census.area.dim(0) == census.areas && census.params.dim(0) == 4;
    if (!shapes_agree) {
        return ffi::Error::InvalidArgument("orvo_sae census kernel: input shapes do not agree");
    }
    return ffi::Error::Success();
}

inline std::int64_t load_index(const char* base, bool wide, std::int64_t index) {
    if (wide) {
        return reinterpret_cast<const std::int64_t*>(base)[index];
    }
    return reinterpret_cast<const std::int32_t*>(base)[index];
}

// Reads each area's run of rows once per distinct layout of the batch (usually
// one); an area reaching outside the census is refused.
ffi::Error scan_rows(Census& census) {
    struct Layout {
        const char *start, *count, *weight;
        bool operator==(const Layout& other) const {
            return start == other.start && count == other.count && weight == other.weight;
        }
    };
    std::vector<Layout> distinct;
    census.layout_of.resize(static_cast<std::size_t>(census.batch));
    for (std::int64_t b = 0; b < census.batch; ++b) {
        const Layout layout{census.start.at(b), census.count.at(b), census.weight.at(b)};
        auto found = std::find(distinct.begin(), distinct.end(), layout);
        census.layout_of[b] = static_cast<std::size_t>(found - distinct.begin());
        if (found == distinct.end()) {
            distinct.push_back(layout);
        }
    }
    census.rows.assign(distinct.size(), std::vector<Row>(static_cast<std::size_t>(census.areas)));
    const std::int64_t n_items = static_cast<std::int64_t>(distinct.size()) * census.areas;
    std::atomic<bool> outside{false};
    parallel_for(n_items, worker_count(n_items / 64 + 1), [&](int, std::int64_t item) {
        const std::int64_t m = item / census.areas, a = item % census.areas;
        const Layout& layout = distinct[static_cast<std::size_t>(m)];
        Row& row = census.rows[static_cast<std::size_t>(m)][static_cast<std::size_t>(a)];
        row.first = load_index(layout.start, census.start_wide, a);
        const std::int64_t count = load_index(layout.count, census.count_wide, a);
        if (row.first < 0 || count < 0 || row.first > census.units - count) {
            outside = true;
            return;
        }
        if (!census.weighted) {
            row.length = count;
            row.weight = static_cast<double>(count);
            return;
        }
        std::int64_t length = count;
        while (length > 0 && load_double(layout.weight, census.weight_double, row.first + length - 1) == 0.0) {
            --length;
        }
        row.length = length;
        for (std::int64_t j = 0; j < length; ++j) {
            const double value = load_double(layout.weight, census.weight_double, row.first + j);
            row.weight += value;
            row.dense = row.dense && value == 1.0;
        }
    });
    if (outside) {
        return ffi::Error::InvalidArgument("orvo_sae census kernel: an area's rows lie outside the census");
    }
    for (const std::vector<Row>& rows : census.rows) {
        for (const Row& row : rows) {
            census.max_length = std::max(census.max_length, row.length);
        }
    }
    return ffi::Error::Success();
}

std::int64_t whole_blocks(std::int64_t length) {
    return (length + kNormalsPerBlock - 1) / kNormalsPerBlock * kNormalsPerBlock;
}

// x'beta of an area's units, in float32, then zeros up to a whole number of
// blocks. The intercept starts the sum where a design column of ones would
// have added 1·beta[0] to 0: the same bits either way.
void fixed_part(const Census& census, std::int64_t b, const Row& row, float* xb) {
    const char* x = census.x.at(b);
    const float* beta = census.beta.typed<float>(b);
    const std::int64_t p = census.columns;
    const float intercept = census.intercept ? beta[0] : 0.0f;
    const float* slopes = census.intercept ? beta + 1 : beta;
    const std::int64_t first = row.first * p;
    for (std::int64_t j = 0; j < row.length; ++j) {
        float acc = intercept;
        for (std::int64_t k = 0; k < p; ++k) {
            acc += load_float(x, census.x_double, first + j * p + k) * slopes[k];
        }
        xb[j] = acc;
    }
    std::fill(xb + row.length, xb + whole_blocks(row.length), 0.0f);
}

// Work items: runs of draws of one area of one batch element. Short rows take
// all draws at once; long ones are cut so that an item holds about
// kItemCells unit-draws, at least 8 draws to spread the cost of x'beta.
struct Item {
    std::int64_t batch, area, first_draw, end_draw;
};

constexpr std::int64_t kItemCells = std::int64_t{1} << 21;

std::vector<Item> work_items(const Census& census) {
    std::vector<Item> items;
    for (std::int64_t b = 0; b < census.batch; ++b) {
        for (std::int64_t a = 0; a < census.areas; ++a) {
            const std::int64_t length = std::max<std::int64_t>(census.row(b, a).length, 1);
            std::int64_t run = census.draws;
            if (length * census.draws > kItemCells) {
                run = std::min(census.draws, std::max<std::int64_t>(8, kItemCells / length));
            }
            for (std::int64_t d = 0; d < census.draws; d += run) {
                items.push_back(Item{b, a, d, std::min(census.draws, d + run)});
            }
        }
    }
    return items;
}

// ---------------------------------------------------------------------------
// One census of one area, block by block

template <Kind kKind>
ORVO_INLINE void outcome_block(const float* xb, float u, float sigma_e, float shift, const BackTransform& bt,
                               const float* e, float* y) {
    for (int i = 0; i < kNormalsPerBlock; ++i) {
        const float y_star = (xb[i] + u) + e[i] * sigma_e;
        float value;
        if constexpr (kKind == Kind::kIdentity) {
            value = y_star;
        } else if constexpr (kKind == Kind::kExp) {
            value = exp_f(y_star);
        } else {
            const float inner = bt.lmbda * y_star + 1.0f;
            value = select(inner > 0.0f, exp_f(log_f(inner) * bt.inv_lmbda), bt.beyond_domain);
        }
        value = value - shift;
        // +inf (an overflow, or beyond the domain with lambda < 0) is a unit above
        // every other and stays; NaN and -inf count as 0.0.
        y[i] = select(value > -__builtin_inff(), value, 0.0f);
    }
}

// The draw's parameters of one area of one batch element.
struct AreaDraw {
    const float* xb;
    std::int64_t length;
    std::uint32_t area;
    float u_mean, u_scale, sigma_e, shift;
};

AreaDraw area_draw(const Census& census, std::int64_t b, std::int64_t a, const float* xb) {
    const float* params = census.params.typed<float>(b);
    return AreaDraw{xb,
                    census.row(b, a).length,
                    static_cast<std::uint32_t>(census.area.typed<std::int32_t>(b)[a]),
                    census.u_mean.typed<float>(b)[a],
                    census.u_scale.typed<float>(b)[a],
                    params[0],
                    params[2]};
}

// Feeds sink.take(j0, count, y) the outcomes of one draw, block by block.
template <Kind kKind, class Sink>
ORVO_INLINE void simulate(const AreaDraw& draw, const BackTransform& bt, const std::uint32_t* key, Sink& sink) {
    const float u = draw.u_mean + area_normal(key[0], key[1], draw.area) * draw.u_scale;
    alignas(64) float e[kNormalsPerBlock];
    alignas(64) float y[kNormalsPerBlock];
    for (std::int64_t j0 = 0; j0 < draw.length; j0 += kNormalsPerBlock) {
        unit_normals(key[0], key[1], draw.area, j0, e);
        outcome_block<kKind>(draw.xb + j0, u, draw.sigma_e, draw.shift, bt, e, y);
        sink.take(j0, std::min<std::int64_t>(kNormalsPerBlock, draw.length - j0), y);
    }
}

template <class Sink>
ORVO_INLINE void simulate(const AreaDraw& draw, const BackTransform& bt, const std::uint32_t* key, Sink& sink) {
    switch (bt.kind) {
        case Kind::kIdentity:
            return simulate<Kind::kIdentity>(draw, bt, key, sink);
        case Kind::kExp:
            return simulate<Kind::kExp>(draw, bt, key, sink);
        case Kind::kPower:
            return simulate<Kind::kPower>(draw, bt, key, sink);
    }
}

// ---------------------------------------------------------------------------
// Indicators of one census

// Codes of the built-in indicators, as the Python side numbers them.
enum Indicator : std::int32_t {
    kMean = 0,
    kMedian = 1,
    kHeadcount = 2,
    kPovertyGap = 3,
    kPovertySeverity = 4,
    kGini = 5,
    kQsr = 6,
    kIndicatorCount = 7,
};

// Ascending sort of floats other than NaN: LSD radix sort on order-preserving keys.
constexpr int kRadixBuckets = 2048;

void sort_values(float* values, std::uint32_t* keys, std::uint32_t* spare, std::int64_t* counts, std::int64_t n) {
    if (n < 256) {
        std::sort(values, values + n);
        return;
    }
    constexpr int kDigits[3] = {11, 11, 10};
    std::fill(counts, counts + 3 * kRadixBuckets, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t bits = float_to_bits(values[i]);
        const std::uint32_t key = bits ^ ((bits & 0x80000000u) ? 0xffffffffu : 0x80000000u);
        keys[i] = key;
        ++counts[key & 2047u];
        ++counts[kRadixBuckets + ((key >> 11) & 2047u)];
        ++counts[2 * kRadixBuckets + (key >> 22)];
    }
    int shift = 0;
    for (int pass = 0; pass < 3; ++pass) {
        std::int64_t* count = counts + kRadixBuckets * pass;
        const std::uint32_t digit_mask = (1u << kDigits[pass]) - 1u;
        std::int64_t total = 0;
        for (int d = 0; d < kRadixBuckets; ++d) {
            const std::int64_t c = count[d];
            count[d] = total;
            total += c;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            spare[count[(keys[i] >> shift) & digit_mask]++] = keys[i];
        }
        std::swap(keys, spare);
        shift += kDigits[pass];
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t key = keys[i];
        values[i] = bits_to_float(key ^ ((key & 0x80000000u) ? 0x80000000u : 0xffffffffu));
    }
}

// Per-worker buffers, sized for the longest row of the call.
struct Scratch {
    std::unique_ptr<float[]> xb, values;
    std::unique_ptr<std::uint32_t[]> keys, spare;
    std::unique_ptr<std::int64_t[]> counts;

    Scratch(std::int64_t max_length, bool order_statistics) {
        xb.reset(new float[static_cast<std::size_t>(whole_blocks(max_length) + kNormalsPerBlock)]);
        if (order_statistics) {
            const std::size_t n = static_cast<std::size_t>(max_length + 1);
            values.reset(new float[n]);
            keys.reset(new std::uint32_t[n]);
            spare.reset(new std::uint32_t[n]);
            counts.reset(new std::int64_t[3 * kRadixBuckets]);
        }
    }
};

// Accumulates the mean-type sums of one census and keeps its real values
// when an order statistic is asked for.
class IndicatorSink {
public:
    IndicatorSink(const Census& census, std::int64_t b, std::int64_t a, Scratch& scratch, bool keep_values)
        : weight_(census.weight.at(b)), weight_double_(census.weight_double), row_(census.row(b, a)), threshold_(census.params.typed<float>(b)[3]), scratch_(scratch),
          keep_values_(keep_values) {}

    ORVO_INLINE void take(std::int64_t j0, std::int64_t count, const float* y) {
        alignas(64) float w[kNormalsPerBlock];
        for (int i = 0; i < kNormalsPerBlock; ++i) {
            w[i] = i < count ? 1.0f : 0.0f;
        }
        if (!row_.dense) {
            for (std::int64_t i = 0; i < count; ++i) {
                w[i] = load_float(weight_, weight_double_, row_.first + j0 + i);
            }
        }
        // Eight float lanes per block, in a fixed order, then float64 across
        // blocks: the same sums on every vector width.
        float sum_y[8] = {}, poor[8] = {}, gap[8] = {}, severity[8] = {}, infinite[8] = {};
        for (int g = 0; g < kNormalsPerBlock; g += 8) {
            for (int l = 0; l < 8; ++l) {
                const float value = y[g + l];
                const float weight = w[g + l];
                // No upper clip: a negative outcome has a gap above 1. A NaN
                // gap (a poverty line of 0) stays NaN. An infinite outcome is
                // above the line: gap 0.
                const float raw_gap = 1.0f - value / threshold_;
                const float g_l = select(raw_gap < 0.0f, 0.0f, raw_gap);
                // inf·0 is NaN: a cell of weight 0 adds +0.0 instead, which leaves
                // a sum from +0.0 as the ±0.0 of a finite value would have.
                sum_y[l] += select(weight != 0.0f, value * weight, 0.0f);
                // Strict: a unit exactly on the line is not poor.
                poor[l] += select(value < threshold_, weight, 0.0f);
                gap[l] += g_l * weight;
                severity[l] += g_l * g_l * weight;
                infinite[l] += select(value == __builtin_inff(), weight, 0.0f);
            }
        }
        for (int l = 0; l < 8; ++l) {
            sum_y_ += sum_y[l];
            poor_ += poor[l];
            gap_ += gap[l];
            severity_ += severity[l];
            infinite_ += infinite[l];
        }
        if (keep_values_) {
            float* values = scratch_.values.get();
            if (row_.dense) {
                std::memcpy(values + kept_, y, static_cast<std::size_t>(count) * sizeof(float));
                kept_ += count;
            } else {
                for (std::int64_t i = 0; i < count; ++i) {
                    if (w[i] > 0.0f) {
                        values[kept_++] = y[i];
                    }
                }
            }
        }
    }

    // Adds this census's value of each requested indicator to `sums`, and the
    // weight of its infinite outcomes to `infinite`. An infinite outcome makes
    // the mean, Gini and quintile share ratio inf or NaN: no finite number
    // would be right.
    void finish(const std::int32_t* codes, std::size_t n_codes, double* sums, double* infinite) {
        const double divisor = std::max(row_.weight, 1.0);  // an empty area gives 0.0
        float* sorted = scratch_.values.get();
        if (keep_values_) {
            sort_values(sorted, scratch_.keys.get(), scratch_.spare.get(), scratch_.counts.get(), kept_);
        }
        const std::int64_t n = kept_;
        for (std::size_t k = 0; k < n_codes; ++k) {
            double value = 0.0;
            switch (codes[k]) {
                case kMean:
                    value = sum_y_ / divisor;
                    break;
                case kHeadcount:
                    value = poor_ / divisor;
                    break;
                case kPovertyGap:
                    value = gap_ / divisor;
                    break;
                case kPovertySeverity:
                    value = severity_ / divisor;
                    break;
                case kMedian:
                    value = n > 0 ? 0.5f * (sorted[(n - 1) / 2] + sorted[n / 2]) : 0.0f;
                    break;
                case kGini:
                    value = gini(sorted, n);
                    break;
                case kQsr:
                    value = quintile_share_ratio(sorted, n);
                    break;
                default:
                    break;
            }
            sums[k] += value;
        }
        *infinite += infinite_;
    }

private:
    // G = 2·Σ r·y(r) / (N·Σ y) − (N + 1)/N; undefined (0.0) for a non-positive total.
    static double gini(const float* sorted, std::int64_t n) {
        double weighted = 0.0, total = 0.0;
        for (std::int64_t r = 0; r < n; ++r) {
            weighted += static_cast<double>(r + 1) * sorted[r];
            total += sorted[r];
        }
        const double count = static_cast<double>(n);
        const double denominator = count * total;
        return denominator > 1e-10 ? 2.0 * weighted / denominator - (count + 1.0) / count : 0.0;
    }

    // Sum of the top fifth over the sum of the bottom fifth, each group
    // exactly N/5 units with the boundary unit counted by its fraction;
    // 0.0 for fewer than 5 units or a bottom sum of at most 1e-6.
    static double quintile_share_ratio(const float* sorted, std::int64_t n) {
        if (n < 5) {
            return 0.0;
        }
        const double fifth = static_cast<double>(n) / 5.0;
        const std::int64_t whole = static_cast<std::int64_t>(fifth);
        const double fraction = fifth - static_cast<double>(whole);
        double bottom = 0.0, top = 0.0;
        for (std::int64_t r = 0; r < whole; ++r) {
            bottom += sorted[r];
            top += sorted[n - 1 - r];
        }
        if (fraction > 0.0) {
            bottom += fraction * sorted[whole];
            top += fraction * sorted[n - 1 - whole];
        }
        return bottom > 1e-6 ? top / bottom : 0.0;
    }

    const char* weight_;
    bool weight_double_;
    const Row& row_;
    float threshold_;
    Scratch& scratch_;
    bool keep_values_;
    double sum_y_ = 0.0, poor_ = 0.0, gap_ = 0.0, severity_ = 0.0, infinite_ = 0.0;
    std::int64_t kept_ = 0;
};

// Writes one census into its (width,) row of the output; padding gets 0.0. A
// unit of weight 0 is padding as well, which indicator functions multiply by
// its weight: it holds a finite value. Adds the weight of the census's
// infinite outcomes to `infinite`.
class PopulationSink {
public:
    PopulationSink(const Census& census, std::int64_t b, const Row& row, float* out, double& infinite)
        : weight_(census.weight.at(b)), weight_double_(census.weight_double), row_(row), out_(out),
          infinite_(infinite) {}

    ORVO_INLINE void take(std::int64_t j0, std::int64_t count, const float* y) {
        std::memcpy(out_ + j0, y, static_cast<std::size_t>(count) * sizeof(float));
        if (row_.dense) {
            for (std::int64_t i = 0; i < count; ++i) {
                infinite_ += y[i] == __builtin_inff() ? 1.0 : 0.0;
            }
            return;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            const float weight = load_float(weight_, weight_double_, row_.first + j0 + i);
            if (y[i] == __builtin_inff()) {
                infinite_ += weight;
            }
            if (weight == 0.0f && !is_finite(y[i])) {
                out_[j0 + i] = 0.0f;
            }
        }
    }

private:
    const char* weight_;
    bool weight_double_;
    const Row& row_;
    float* out_;
    double& infinite_;
};

// ---------------------------------------------------------------------------
// Work items

// Adds to `sums` (one per code) the indicator values of the item's draws, and
// to `infinite` the weight of their infinite outcomes.
ORVO_VECTOR_CLONES
void indicator_item(const Census& census, const Item& item, std::int32_t transformation, const std::int32_t* codes,
                    std::size_t n_codes, bool order_statistics, Scratch& scratch, double* sums, double* infinite) {
    const BackTransform bt = back_transform(transformation, census.params.typed<float>(item.batch)[1]);
    fixed_part(census, item.batch, census.row(item.batch, item.area), scratch.xb.get());
    const AreaDraw draw = area_draw(census, item.batch, item.area, scratch.xb.get());
    const std::uint32_t* key_rows = census.keys.typed<std::uint32_t>(item.batch);
    for (std::int64_t d = item.first_draw; d < item.end_draw; ++d) {
        IndicatorSink sink(census, item.batch, item.area, scratch, order_statistics);
        simulate(draw, bt, key_rows + 2 * d, sink);
        sink.finish(codes, n_codes, sums, infinite);
    }
}

// Writes the censuses of the item's draws into `result` (batch..., D, A,
// width), each area from the start of its row, and adds to `infinite` the
// weight of their infinite outcomes.
ORVO_VECTOR_CLONES
void population_item(const Census& census, const Item& item, std::int32_t transformation, std::int64_t width,
                     Scratch& scratch, float* result, double* infinite) {
    const BackTransform bt = back_transform(transformation, census.params.typed<float>(item.batch)[1]);
    const std::int64_t length = census.row(item.batch, item.area).length;
    fixed_part(census, item.batch, census.row(item.batch, item.area), scratch.xb.get());
    const AreaDraw draw = area_draw(census, item.batch, item.area, scratch.xb.get());
    const std::uint32_t* key_rows = census.keys.typed<std::uint32_t>(item.batch);
    for (std::int64_t d = item.first_draw; d < item.end_draw; ++d) {
        float* row_out = result + ((item.batch * census.draws + d) * census.areas + item.area) * width;
        PopulationSink sink(census, item.batch, census.row(item.batch, item.area), row_out, *infinite);
        simulate(draw, bt, key_rows + 2 * d, sink);
        std::fill(row_out + length, row_out + width, 0.0f);
    }
}

// Calls fn(item index, scratch) for every item on all cores, the largest items
// first so that no thread is left with a long one at the end; each worker
// keeps its own scratch.
template <class Fn>
void for_each_item(const Census& census, const std::vector<Item>& items, bool order_statistics, const Fn& fn) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto cost = [&](std::size_t i) {
        return (census.row(items[i].batch, items[i].area).length + 1) * (items[i].end_draw - items[i].first_draw);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return cost(l) > cost(r); });
    const int workers = worker_count(static_cast<std::int64_t>(items.size()));
    std::vector<std::unique_ptr<Scratch>> scratch(static_cast<std::size_t>(workers));
    parallel_for(static_cast<std::int64_t>(items.size()), workers, [&](int worker, std::int64_t position) {
        std::unique_ptr<Scratch>& own = scratch[static_cast<std::size_t>(worker)];
        if (!own) {
            own.reset(new Scratch(census.max_length, order_statistics));
        }
        fn(order[static_cast<std::size_t>(position)], *own);
    });
}

// ---------------------------------------------------------------------------
// The FFI handlers

std::vector<std::int64_t> leading(ffi::Span<const std::int64_t> dims, std::size_t own_rank) {
    return std::vector<std::int64_t>(dims.begin(), dims.end() - static_cast<std::ptrdiff_t>(own_rank));
}

bool is_index(ffi::AnyBuffer buffer) {
    return buffer.element_type() == ffi::DataType::S32 || buffer.element_type() == ffi::DataType::S64;
}

ffi::Error make_census(ffi::AnyBuffer keys, ffi::AnyBuffer x, ffi::AnyBuffer weight, ffi::AnyBuffer start,
                       ffi::AnyBuffer count, ffi::AnyBuffer beta, ffi::AnyBuffer u_mean, ffi::AnyBuffer u_scale,
                       ffi::AnyBuffer area, ffi::AnyBuffer params, std::int32_t transformation,
                       const std::vector<std::int64_t>& batch_shape, std::unique_ptr<Census>& census) {
    if (!known_transformation(transformation)) {
        return ffi::Error::InvalidArgument("orvo_sae census kernel: unknown transformation code");
    }
    const bool types_ok = keys.element_type() == ffi::DataType::U32 && is_float(x) && is_float(weight) &&
                          is_index(start) && is_index(count) && beta.element_type() == ffi::DataType::F32 &&
                          u_mean.element_type() == ffi::DataType::F32 &&
                          u_scale.element_type() == ffi::DataType::F32 &&
                          area.element_type() == ffi::DataType::S32 && params.element_type() == ffi::DataType::F32;
    if (!types_ok) {
        return ffi::Error::InvalidArgument("orvo_sae census kernel: unexpected input types");
    }
    census.reset(new Census(keys, x, weight, start, count, beta, u_mean, u_scale, area, params));
    ffi::Error error = bind_census(*census, batch_shape);
    if (error.failure()) {
        return error;
    }
    return scan_rows(*census);
}

// Whether `buffer` is a float array (batch..., A): one number per area.
bool per_area(ffi::AnyBuffer buffer, const std::vector<std::int64_t>& batch_shape, std::int64_t areas) {
    const auto dims = buffer.dimensions();
    return is_float(buffer) && dims.size() == batch_shape.size() + 1 &&
           std::equal(batch_shape.begin(), batch_shape.end(), dims.begin()) && dims[dims.size() - 1] == areas;
}

// Writes into `out` (batch..., A) the weight of each area's infinite outcomes
// over all draws: its items' sums added in item order, the draws' order.
void write_infinite(const Census& census, const std::vector<Item>& items, const std::vector<double>& item_infinite,
                    ffi::AnyBuffer out) {
    std::vector<double> totals(static_cast<std::size_t>(census.batch * census.areas), 0.0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        totals[static_cast<std::size_t>(items[i].batch * census.areas + items[i].area)] += item_infinite[i];
    }
    const bool out_double = out.element_type() == ffi::DataType::F64;
    for (std::size_t i = 0; i < totals.size(); ++i) {
        if (out_double) {
            static_cast<double*>(out.untyped_data())[i] = totals[i];
        } else {
            static_cast<float*>(out.untyped_data())[i] = static_cast<float>(totals[i]);
        }
    }
}

// out (batch..., K, A) float64 (float32 with JAX's 64-bit mode off): the mean
// over the draws of each indicator; infinite (batch..., A) of the same type:
// the weight of each area's infinite outcomes over all draws.
ffi::Error indicators_impl(ffi::AnyBuffer keys, ffi::AnyBuffer x, ffi::AnyBuffer weight, ffi::AnyBuffer start,
                           ffi::AnyBuffer count, ffi::AnyBuffer beta, ffi::AnyBuffer u_mean, ffi::AnyBuffer u_scale,
                           ffi::AnyBuffer area, ffi::AnyBuffer params, ffi::Result<ffi::AnyBuffer> out,
                           ffi::Result<ffi::AnyBuffer> infinite, std::int32_t transformation,
                           ffi::Span<const std::int32_t> indicators) {
    const auto out_dims = out->dimensions();
    if (!is_float(*out) || out_dims.size() < 2 ||
        static_cast<std::size_t>(out_dims[out_dims.size() - 2]) != indicators.size()) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_indicators: output is not (..., indicators, areas)");
    }
    for (std::int32_t code : indicators) {
        if (code < 0 || code >= kIndicatorCount) {
            return ffi::Error::InvalidArgument("orvo_sae_ebp_indicators: unknown indicator code");
        }
    }
    std::unique_ptr<Census> owned;
    ffi::Error error =
        make_census(keys, x, weight, start, count, beta, u_mean, u_scale, area, params, transformation,
                    leading(out_dims, 2), owned);
    if (error.failure()) {
        return error;
    }
    const Census& census = *owned;
    if (out_dims[out_dims.size() - 1] != census.areas || !per_area(*infinite, leading(out_dims, 2), census.areas)) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_indicators: output has the wrong number of areas");
    }
    const std::size_t n_codes = indicators.size();
    const bool order_statistics = std::any_of(indicators.begin(), indicators.end(), [](std::int32_t code) {
        return code == kMedian || code == kGini || code == kQsr;
    });

    const std::vector<Item> items = work_items(census);
    std::vector<double> sums(items.size() * n_codes, 0.0);
    std::vector<double> item_infinite(items.size(), 0.0);
    for_each_item(census, items, order_statistics, [&](std::size_t index, Scratch& scratch) {
        indicator_item(census, items[index], transformation, indicators.begin(), n_codes, order_statistics, scratch,
                       sums.data() + index * n_codes, &item_infinite[index]);
    });
    write_infinite(census, items, item_infinite, *infinite);

    // Items of one area follow each other in draw order: add them in that order.
    const std::int64_t n_out = census.batch * static_cast<std::int64_t>(n_codes) * census.areas;
    std::vector<double> totals(static_cast<std::size_t>(n_out), 0.0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        for (std::size_t k = 0; k < n_codes; ++k) {
            totals[static_cast<std::size_t>((item.batch * static_cast<std::int64_t>(n_codes) +
                                             static_cast<std::int64_t>(k)) *
                                                census.areas +
                                            item.area)] += sums[i * n_codes + k];
        }
    }
    const double draws = static_cast<double>(census.draws);
    const bool out_double = out->element_type() == ffi::DataType::F64;
    for (std::int64_t i = 0; i < n_out; ++i) {
        const double mean = totals[static_cast<std::size_t>(i)] / draws;
        if (out_double) {
            static_cast<double*>(out->untyped_data())[i] = mean;
        } else {
            static_cast<float*>(out->untyped_data())[i] = static_cast<float>(mean);
        }
    }
    return ffi::Error::Success();
}

// out (batch..., D, A, W) float32: every census, area a in row a from its first
// cell, cells past its last unit 0.0; W at least the longest area. infinite
// (batch..., A) float64 (float32 with JAX's 64-bit mode off): the weight of each
// area's infinite outcomes over all draws.
ffi::Error population_impl(ffi::AnyBuffer keys, ffi::AnyBuffer x, ffi::AnyBuffer weight, ffi::AnyBuffer start,
                           ffi::AnyBuffer count, ffi::AnyBuffer beta, ffi::AnyBuffer u_mean, ffi::AnyBuffer u_scale,
                           ffi::AnyBuffer area, ffi::AnyBuffer params, ffi::Result<ffi::Buffer<ffi::F32>> out,
                           ffi::Result<ffi::AnyBuffer> infinite, std::int32_t transformation) {
    const auto out_dims = out->dimensions();
    if (out_dims.size() < 3) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_population: output is not (..., draws, areas, width)");
    }
    std::unique_ptr<Census> owned;
    ffi::Error error =
        make_census(keys, x, weight, start, count, beta, u_mean, u_scale, area, params, transformation,
                    leading(out_dims, 3), owned);
    if (error.failure()) {
        return error;
    }
    const Census& census = *owned;
    const std::int64_t width = out_dims[out_dims.size() - 1];
    if (out_dims[out_dims.size() - 3] != census.draws || out_dims[out_dims.size() - 2] != census.areas ||
        width < census.max_length || !per_area(*infinite, leading(out_dims, 3), census.areas)) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_population: output shape does not match the census");
    }
    float* result = out->typed_data();
    const std::vector<Item> items = work_items(census);
    std::vector<double> item_infinite(items.size(), 0.0);
    for_each_item(census, items, false, [&](std::size_t index, Scratch& scratch) {
        population_item(census, items[index], transformation, width, scratch, result, &item_infinite[index]);
    });
    write_infinite(census, items, item_infinite, *infinite);
    return ffi::Error::Success();
}

// z (batch..., n) and e (batch..., n, width) float32: the area-effect normal
// and the first `width` unit normals of each listed area.
ffi::Error normals_impl(ffi::AnyBuffer keys, ffi::AnyBuffer area, ffi::Result<ffi::Buffer<ffi::F32>> z,
                        ffi::Result<ffi::Buffer<ffi::F32>> e) {
    const auto e_dims = e->dimensions();
    if (keys.element_type() != ffi::DataType::U32 || area.element_type() != ffi::DataType::S32 || e_dims.size() < 2) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_normals: unexpected inputs");
    }
    const std::vector<std::int64_t> batch_shape = leading(e_dims, 2);
    Operand key_op = operand(keys, 1), area_op = operand(area, 1);
    if (!key_op.bind(batch_shape) || !area_op.bind(batch_shape) || key_op.dim(0) != 2 ||
        area_op.dim(0) != e_dims[e_dims.size() - 2]) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_normals: shapes do not agree");
    }
    const std::int64_t batch = product(batch_shape), n = area_op.dim(0), width = e_dims[e_dims.size() - 1];
    float* z_out = z->typed_data();
    float* e_out = e->typed_data();
    const std::int64_t n_items = batch * n;
    parallel_for(n_items, worker_count(n_items / 16 + 1), [&](int, std::int64_t item) {
        const std::int64_t b = item / n, i = item % n;
        const std::uint32_t* key = key_op.typed<std::uint32_t>(b);
        const std::uint32_t global = static_cast<std::uint32_t>(area_op.typed<std::int32_t>(b)[i]);
        z_out[item] = area_normal(key[0], key[1], global);
        float* row = e_out + item * width;
        alignas(64) float block[kNormalsPerBlock];
        for (std::int64_t j0 = 0; j0 < width; j0 += kNormalsPerBlock) {
            unit_normals(key[0], key[1], global, j0, block);
            const std::int64_t count = std::min<std::int64_t>(kNormalsPerBlock, width - j0);
            std::memcpy(row + j0, block, static_cast<std::size_t>(count) * sizeof(float));
        }
    });
    return ffi::Error::Success();
}

// e (batch..., U) float32: the unit normal of each (area, unit) pair, the
// number a census with that key gives that unit of that area.
ffi::Error normals_at_impl(ffi::AnyBuffer keys, ffi::AnyBuffer area, ffi::AnyBuffer unit,
                           ffi::Result<ffi::Buffer<ffi::F32>> e) {
    const auto e_dims = e->dimensions();
    if (keys.element_type() != ffi::DataType::U32 || area.element_type() != ffi::DataType::S32 ||
        !is_index(unit) || e_dims.size() < 1) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_normals_at: unexpected inputs");
    }
    const std::vector<std::int64_t> batch_shape = leading(e_dims, 1);
    Operand key_op = operand(keys, 1), area_op = operand(area, 1), unit_op = operand(unit, 1);
    const std::int64_t n = e_dims[e_dims.size() - 1];
    if (!key_op.bind(batch_shape) || !area_op.bind(batch_shape) || !unit_op.bind(batch_shape) ||
        key_op.dim(0) != 2 || area_op.dim(0) != n || unit_op.dim(0) != n) {
        return ffi::Error::InvalidArgument("orvo_sae_ebp_normals_at: shapes do not agree");
    }
    const bool wide = unit.element_type() == ffi::DataType::S64;
    const std::int64_t batch = product(batch_shape);
    constexpr std::int64_t kChunk = 4096;
    const std::int64_t chunks = (n + kChunk - 1) / kChunk;
    float* e_out = e->typed_data();
    parallel_for(batch * chunks, worker_count(batch * chunks), [&](int, std::int64_t item) {
        const std::int64_t b = item / chunks, first = (item % chunks) * kChunk;
        const std::uint32_t* key = key_op.typed<std::uint32_t>(b);
        const std::int32_t* areas = area_op.typed<std::int32_t>(b);
        const char* units = unit_op.at(b);
        for (std::int64_t i = first; i < std::min(n, first + kChunk); ++i) {
            const std::int64_t j = load_index(units, wide, i);
            if (j < 0) {  // no such unit
                e_out[b * n + i] = __builtin_nanf("");
                continue;
            }
            float block[4];
            philox_normals<1>(key[0], key[1], static_cast<std::uint32_t>(j / 4), static_cast<std::uint32_t>(areas[i]),
                              kUnitStream, block);
            e_out[b * n + i] = block[j % 4];
        }
    });
    return ffi::Error::Success();
}

// out (batch..., n, 4) u32: Philox4x32-10 of each counter row (n, 4) under the
// key (2,), the generator's own output for checks against published vectors.
ffi::Error philox_impl(ffi::AnyBuffer keys, ffi::AnyBuffer counters, ffi::Result<ffi::Buffer<ffi::U32>> out) {
    const auto out_dims = out->dimensions();
    if (keys.element_type() != ffi::DataType::U32 || counters.element_type() != ffi::DataType::U32 ||
        out_dims.size() < 2) {
        return ffi::Error::InvalidArgument("orvo_sae_philox: unexpected inputs");
    }
    const std::vector<std::int64_t> batch_shape = leading(out_dims, 2);
    Operand key_op = operand(keys, 1), counter_op = operand(counters, 2);
    if (!key_op.bind(batch_shape) || !counter_op.bind(batch_shape) || key_op.dim(0) != 2 ||
        counter_op.dim(1) != 4 || out_dims[out_dims.size() - 1] != 4 ||
        counter_op.dim(0) != out_dims[out_dims.size() - 2]) {
        return ffi::Error::InvalidArgument("orvo_sae_philox: shapes do not agree");
    }
    const std::int64_t batch = product(batch_shape), n = counter_op.dim(0);
    std::uint32_t* words = out->typed_data();
    for (std::int64_t b = 0; b < batch; ++b) {
        const std::uint32_t* key = key_op.typed<std::uint32_t>(b);
        const std::uint32_t* counter = counter_op.typed<std::uint32_t>(b);
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint32_t x[4];
            std::memcpy(x, counter + 4 * i, sizeof x);
            philox4x32_10<1>(x, x + 1, x + 2, x + 3, key[0], key[1]);
            std::memcpy(words + (b * n + i) * 4, x, sizeof x);
        }
    }
    return ffi::Error::Success();
}

auto census_binding() {
    return ffi::Ffi::Bind()
        .Arg<ffi::AnyBuffer>()   // keys
        .Arg<ffi::AnyBuffer>()   // x
        .Arg<ffi::AnyBuffer>()   // weight
        .Arg<ffi::AnyBuffer>()   // start
        .Arg<ffi::AnyBuffer>()   // count
        .Arg<ffi::AnyBuffer>()   // beta
        .Arg<ffi::AnyBuffer>()   // u_mean
        .Arg<ffi::AnyBuffer>()   // u_scale
        .Arg<ffi::AnyBuffer>()   // area
        .Arg<ffi::AnyBuffer>();  // params
}

XLA_FFI_DEFINE_HANDLER(kIndicatorsHandler, indicators_impl,
                       census_binding()
                           .Ret<ffi::AnyBuffer>()   // means
                           .Ret<ffi::AnyBuffer>()   // infinite outcomes
                           .Attr<std::int32_t>("transformation")
                           .Attr<ffi::Span<const std::int32_t>>("indicators"));

XLA_FFI_DEFINE_HANDLER(kPopulationHandler, population_impl,
                       census_binding()
                           .Ret<ffi::Buffer<ffi::F32>>()  // censuses
                           .Ret<ffi::AnyBuffer>()         // infinite outcomes
                           .Attr<std::int32_t>("transformation"));

XLA_FFI_DEFINE_HANDLER(kNormalsHandler, normals_impl,
                       ffi::Ffi::Bind()
                           .Arg<ffi::AnyBuffer>()
                           .Arg<ffi::AnyBuffer>()
                           .Ret<ffi::Buffer<ffi::F32>>()
                           .Ret<ffi::Buffer<ffi::F32>>());

XLA_FFI_DEFINE_HANDLER(kNormalsAtHandler, normals_at_impl,
                       ffi::Ffi::Bind()
                           .Arg<ffi::AnyBuffer>()
                           .Arg<ffi::AnyBuffer>()
                           .Arg<ffi::AnyBuffer>()
                           .Ret<ffi::Buffer<ffi::F32>>());

XLA_FFI_DEFINE_HANDLER(kPhiloxHandler, philox_impl,
                       ffi::Ffi::Bind().Arg<ffi::AnyBuffer>().Arg<ffi::AnyBuffer>().Ret<ffi::Buffer<ffi::U32>>());

struct Target {
    const char* name;
    XLA_FFI_Handler* handler;
};

const Target kTargets[] = {
    {"orvo_sae_ebp_indicators", kIndicatorsHandler},
    {"orvo_sae_ebp_population", kPopulationHandler},
    {"orvo_sae_ebp_normals", kNormalsHandler},
    {"orvo_sae_ebp_normals_at", kNormalsAtHandler},
    {"orvo_sae_philox", kPhiloxHandler},
};

struct Decref {
    void operator()(PyObject* object) const { Py_XDECREF(object); }
};
using Owned = std::unique_ptr<PyObject, Decref>;

}  // namespace

PyObject* ffi_targets(PyObject*, PyObject*) {
    Owned targets(PyDict_New());
    if (!targets) {
        return nullptr;
    }
    for (const Target& target : kTargets) {
        Owned capsule(PyCapsule_New(reinterpret_cast<void*>(target.handler), nullptr, nullptr));
        if (!capsule || PyDict_SetItemString(targets.get(), target.name, capsule.get()) < 0) {
            return nullptr;
        }
    }
    return targets.release();
}

}  // namespace orvo_sae_native
