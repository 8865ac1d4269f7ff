// The join of the spot-finding step.
#include "spots/spot_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "spots/spot_classes.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/hashing.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"

namespace qem::spots {

using toolkit::put_f;
using toolkit::put_i;

namespace {

// The partition-exchange sort of the spot measurement. Where keys are equal the order it
// leaves is part of the result (the order of equally strong spots in SPOT.QEM), so it is kept
// exactly: middle pivot, the larger part stacked, the smaller part partitioned next.
template <typename T, typename Key>
void partition_sort(std::span<T> a, Key key)
{
    // Each range on the stack is a closed pair of indices. Because the smaller part is worked on
    // next and the larger one is stacked, the range in hand at least halves with each push, so 64
    // entries are enough for any 64-bit length. Stacking the smaller part instead would lose that
    // bound.
    const std::int64_t n = static_cast<std::int64_t>(a.size());
    if (n < 2) return;
    std::pair<std::int64_t, std::int64_t> stack[64];
    int top = 0;
    stack[top++] = {0, n - 1};
    while (top > 0) {
        auto [low, high] = stack[--top];
        while (low < high) {
            // The pivot is held as a key value, not as a position, because the exchanges below may
            // move the element it came from.
            const auto pivot = key(a[static_cast<std::size_t>((low + high) / 2)]);
            std::int64_t i = low, j = high;
            // Both scans stop at keys equal to the pivot, so equal elements are exchanged too and
            // the sort is not stable. Two elements with equal keys come out reversed: i = 0 and j
            // = 1 both stop at once, the pair is swapped, and i = 1, j = 0 ends the loop. Relaxing
            // either strict comparison would change the order of ties.
            for (;;) {
                while (i < high && key(a[static_cast<std::size_t>(i)]) < pivot) ++i;
                while (j > low && pivot < key(a[static_cast<std::size_t>(j)])) --j;
                if (j < i) break;
                std::swap(a[static_cast<std::size_t>(i)], a[static_cast<std::size_t>(j)]);
                ++i;
                --j;
                if (j < i) break;
            }
            // Here everything up to j is not above the pivot and everything from i on is not below
            // it; an element between them is already in place. Parts of a single element are never
            // stacked, and when both parts are equally long the left one is stacked.
            if (j - low < high - i) {
                if (i < high) stack[top++] = {i, high};
                high = j;
            } else {
                if (low < j) stack[top++] = {low, j};
                low = i;
            }
        }
    }
}

// An error that goes to standard output only.
[[noreturn]] void console_error(toolkit::report_sink& report, const std::string& line)
{
    report.console(line);
    report.flush();
    throw fatal_error(line, 1, true);
}

// Also raised for a task file that opens but cannot be read to its end, and for one whose pixels
// have an impossible frame or index. Unlike console_error, the text goes to the report as well as
// to standard output.
[[noreturn]] void missing_task_file(toolkit::report_sink& report, const std::string& name)
{
    std::string l = " !!! ERROR !!! CANNOT OPEN OR READ FILE ";
    l += fixed(name, 50);
    report.both(l);
    const std::string indent(14, ' ');
    report.both(indent + " Presumably, the independent jobs supposed to have been started");
    report.both(indent + " in the ZUZOVIR step have not run properly. This could be due");
    report.both(indent + " to incomplete installation of QEM where some of the executables");
    report.both(indent + " of the package are not included in the search path.");
    report.both("");
    report.flush();
    throw fatal_error(l, 1, true);
}

// Copies the lines of a task report into the step's report; false when it cannot be read.
bool copy_task_report(const std::string& name, toolkit::report_sink& report)
{
    // Lines copied before a read error stay in the report; the caller learns of the error only
    // from the return value.
    std::FILE* in = toolkit::open_regular_file(name, "r");
    if (!in) return false;
    std::string line;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in)) {
        line += buffer;
        // fgets delivers a long line in pieces of at most 511 characters, so pieces are gathered
        // until one ends in a newline. A line of 1300 characters arrives as 511, 511 and 279 with
        // its newline, and is reported once.
        if (line.back() != '\n') continue;
        line.pop_back();
        report.line(std::string_view(line.data(), rtrim(line).size()));
        line.clear();
    }
    // A last line without a newline never passes the test in the loop and is written here.
    if (!line.empty()) report.line(std::string_view(line.data(), rtrim(line).size()));
    // The error flag has to be read before fclose, after which the stream may not be touched.
    const bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

// Owns one open stream and closes it on every way out, including the exceptions thrown by
// missing_task_file and console_error while a task file is being read. get() is null when the file
// could not be opened, so callers test it first.
class file_handle {
public:
    explicit file_handle(const std::string& name) : f_(toolkit::open_regular_file(name, "rb"))
    {
        // The 1 MiB buffer has to be set before the first read, as setvbuf is only allowed on a
        // stream that has not been used yet.
        if (f_) std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    }
    ~file_handle()
    {
        if (f_) std::fclose(f_);
    }
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    std::FILE* get() const { return f_; }

private:
    std::FILE* f_;
};

}  // namespace

// counters[v - 1] is the number of pixels of value v. The sum runs from the largest value down and
// stops at the value that first carries it above maximum, and that value is still included. With
// counters {50, 30, 20, 10} and maximum 25 the sums are 10 and 30, so the threshold is 3 and used
// is 30, more than the maximum. Empty counters give threshold 1 and used 0.
std::int32_t strong_pixel_threshold(std::span<const std::int64_t> counters, std::int32_t maximum, std::int64_t& used)
{
    std::int64_t c = 0;
    std::int32_t v = static_cast<std::int32_t>(counters.size());
    for (; v >= 1; --v) {
        c += counters[static_cast<std::size_t>(v - 1)];
        if (c > maximum || v == 1) break;
    }
    used = c;
    return std::max(v, 1);
}

// Key 0 marks an unused record, so stored keys must not be 0. The other vectors take their length
// from keys_, which therefore has to be declared before them in the class. A size below 1 still
// gives one record.
pixel_table::pixel_table(std::int32_t size)
    : keys_(static_cast<std::size_t>(std::max(size, 1)), 0), slots_(keys_.size(), 0), parents_(keys_.size(), 0),
      values_(keys_.size(), 0)
{
    toolkit::rebuild_hash_slots(keys_, slots_);  // every slot free, slot s naming record s
}

// A positive slot s is taken and names record s - 1; a negative one is free and names the record
// waiting for it. Slot -5 hands out record 4 and becomes 5. The new record is its own parent, a
// class of one pixel. record_out is written only on success.
pixel_table::insert_status pixel_table::insert(std::int64_t key, std::int16_t value, std::int32_t* record_out)
{
    const std::int32_t at = toolkit::hash_lookup(keys_, slots_, key);
    if (at == 0) return insert_status::full;
    std::int32_t& slot = slots_[static_cast<std::size_t>(at - 1)];
    if (slot > 0) return insert_status::duplicate;
    const std::size_t record = static_cast<std::size_t>(-slot - 1);
    keys_[record] = key;
    parents_[record] = key;
    values_[record] = value;
    slot = static_cast<std::int32_t>(record + 1);
    if (record_out) *record_out = static_cast<std::int32_t>(record);
    return insert_status::inserted;
}

// Returns the record counted from 0, -1 when the key is not stored, and -2 when the lookup finds
// no place at all. The unite methods treat -1 for the first key as an ordinary answer and -2 as
// damage.
std::int32_t pixel_table::find(std::int64_t key) const
{
    const std::int32_t at = toolkit::hash_lookup(keys_, slots_, key);
    if (at == 0) return -2;
    const std::int32_t slot = slots_[static_cast<std::size_t>(at - 1)];
    return slot > 0 ? slot - 1 : -1;
}

// Returns 0 when the two are united, 1 when neither key is stored or only a is absent, and -1 for
// damage, which includes a being stored while b is not.
int pixel_table::unite(std::int64_t a, std::int64_t b)
{
    const std::int32_t y = find(b);
    if (y == -1) return find(a) == -1 ? 1 : -1;
    if (y < 0) return -1;
    return unite_record(a, y);
}

// Climbs from both records at once, replacing the larger of the two parents by the smaller and
// going on from the record of the replaced one. Parents therefore only get smaller and the
// smallest key of a class becomes its root, which measure_table_classes relies on. For a = 7 with
// parent 2 and y = 8 with parent 5, a root: 8 gets parent 2, then 5 gets parent 2, and the parents
// agree.
int pixel_table::unite_record(std::int64_t a, std::int32_t y)
{
    std::int32_t x = find(a);
    // An absent neighbour is no error: it was below the threshold or has not arrived.
    // pixel_collector::add therefore tests only for negative results.
    if (x == -1) return 1;
    if (x < 0) return -1;
    std::int64_t px = parents_[static_cast<std::size_t>(x)];
    std::int64_t py = parents_[static_cast<std::size_t>(y)];
    // A record whose parent is its own key is a root: "the record of its parent" is itself,
    // and no lookup is needed for it.
    while (px != py) {
        if (px < py) {
            parents_[static_cast<std::size_t>(y)] = px;
            if (py != keys_[static_cast<std::size_t>(y)]) {
                y = find(py);
                if (y < 0) return -1;
            }
            py = parents_[static_cast<std::size_t>(y)];
        } else {
            parents_[static_cast<std::size_t>(x)] = py;
            if (px != keys_[static_cast<std::size_t>(x)]) {
                x = find(px);
                if (x < 0) return -1;
            }
            px = parents_[static_cast<std::size_t>(x)];
        }
    }
    return 0;
}

// Has to run after the last insertion and before measure_table_classes, which takes equal parents
// to mean the same class. Each record is pointed straight at its root, which shortens the climb
// for records that pass through it later. Roots are counted as the records that are their own
// parent; -1 means that a parent key has no record.
std::int64_t pixel_table::resolve_classes()
{
    std::int64_t classes = 0;
    for (std::size_t r = 0; r < keys_.size(); ++r) {
        if (keys_[r] == 0) continue;
        std::int64_t root = parents_[r];
        for (;;) {
            const std::int32_t q = find(root);
            if (q < 0) return -1;
            const std::int64_t up = parents_[static_cast<std::size_t>(q)];
            if (up == root) break;
            root = up;
        }
        parents_[r] = root;
        if (root == keys_[r]) ++classes;
    }
    return classes;
}

pixel_collector::pixel_collector(std::int32_t nx, std::int32_t ny, std::span<const pixels::segment_window> segments,
                                 std::int32_t threshold, std::int32_t table_size)
    : nx_(nx), frame_pixels_(static_cast<std::int64_t>(nx) * ny), threshold_(threshold),
      segment_map_(segment_map(nx, ny, segments)), table_(table_size)
{}

// Returns 0 or the code of the first failure: 1 table full, 2 pixel delivered twice, 3 to 5 damage
// while uniting with the previous frame, the row above or the left neighbour, 6 an impossible
// frame or index. Only neighbours with smaller keys are looked up, so a link forms only if that
// neighbour was added earlier.
int pixel_collector::add(std::int32_t frame, std::span<const formats::strong_pixel_record> pixels)
{
    const std::size_t nx = static_cast<std::size_t>(nx_);
    for (const formats::strong_pixel_record& px : pixels) {
        // Pixels below the threshold are passed over before the range check, so an odd index in
        // one of them is not reported.
        if (px.value < threshold_) continue;
        if (frame < 0 || px.index < 1 || px.index > frame_pixels_) return 6;
        const std::int64_t key = pixel_key(frame, px.index, frame_pixels_);
        std::int32_t record = -1;
        const auto st = table_.insert(key, px.value, &record);
        if (st == pixel_table::insert_status::full) return 1;
        if (st == pixel_table::insert_status::duplicate) return 2;
        ++stored_;
        const std::size_t i = static_cast<std::size_t>(px.index - 1);
        // The same position one frame earlier lies frame_pixels_ keys back and needs no segment
        // test. Frame 0 has none, as its keys do not exceed frame_pixels_.
        if (key > frame_pixels_ && table_.unite_record(key - frame_pixels_, record) < 0) return 3;
        // Within a frame only pixels of the same segment are joined, so no spot crosses a segment
        // border. The first row is excluded by i >= nx, which also keeps i - nx from wrapping
        // around.
        if (i >= nx && segment_map_[i] == segment_map_[i - nx] && table_.unite_record(key - nx_, record) < 0) return 4;
        // A pixel of the first column has no left neighbour: the pixel before it in storage
        // order ends the previous row.
        if (i % nx != 0 && segment_map_[i] == segment_map_[i - 1] && table_.unite_record(key - 1, record) < 0) return 5;
    }
    return 0;
}

// Expects parents already resolved by resolve_classes. Returns false when a class does not begin
// with its own root, that is, when the table is damaged; an empty table gives no spots and true.
bool measure_table_classes(const pixel_table& table, std::int32_t nx, std::int32_t ny, std::int32_t minimum_pixels,
                           float maximum_offset, std::vector<measured_spot>& spots)
{
    spots.clear();
    struct member {
        std::int64_t parent, key;
        std::int16_t value;
    };
    std::vector<member> members;
    const auto keys = table.keys();
    const auto parents = table.parents();
    const auto values = table.values();
    for (std::size_t r = 0; r < keys.size(); ++r)
        if (keys[r] != 0) members.push_back({parents[r], keys[r], values[r]});
    // Sorting by parent and then key makes each class one contiguous run led by its root, the
    // smallest key. Keys are distinct, so there are no ties, and the single-precision sums below
    // are always added in the same order; another order could change their last digits.
    partition_sort(std::span<member>(members), [](const member& m) { return std::pair(m.parent, m.key); });

    const std::int64_t frame_pixels = static_cast<std::int64_t>(nx) * ny;
    std::int64_t previous_parent = std::numeric_limits<std::int64_t>::min();
    for (std::size_t a = 0; a < members.size();) {
        const std::int64_t parent = members[a].parent;
        std::size_t b = a;
        while (b < members.size() && members[b].parent == parent) ++b;
        if (members[a].key != parent || parent < previous_parent) return false;
        previous_parent = parent;
        if (static_cast<std::int64_t>(b - a) >= minimum_pixels) {
            float sw = 0.0f, sx = 0.0f, sy = 0.0f, sf = 0.0f, wmax = -1.0f;
            std::int32_t xmax = 0, ymax = 0;
            for (std::size_t i = a; i < b; ++i) {
                // A key less one is split into frame, row and column. With nx = 100 and ny = 50,
                // key 10301 gives k = 10300, frame 2 and position 300, hence x = 1 and y = 4:
                // columns and rows count from 1.
                const std::int64_t k = members[i].key - 1;
                const std::int64_t in_frame = k % frame_pixels;
                const auto f = static_cast<float>(k / frame_pixels);
                const auto x = static_cast<std::int32_t>(in_frame % nx + 1);
                const auto y = static_cast<std::int32_t>(in_frame / nx + 1);
                const auto w = static_cast<float>(members[i].value);
                sw += w;
                sx += static_cast<float>(x) * w;
                sy += static_cast<float>(y) * w;
                sf += f * w;
                // The strict comparison keeps the first of several equally strong pixels in key
                // order as the peak.
                if (w > wmax) {
                    wmax = w;
                    xmax = x;
                    ymax = y;
                }
            }
            const float xc = sx / sw, yc = sy / sw, fz = sf / sw;
            // The offset is the larger of the distances in x and in y between centroid and peak,
            // not the length of the vector. The frame direction is not tested.
            const float offset =
                std::max(std::fabs(xc - static_cast<float>(xmax)), std::fabs(yc - static_cast<float>(ymax)));
            if (!(offset > maximum_offset)) spots.push_back({xc, yc, fz, sw});
        }
        a = b;
    }
    sort_by_intensity(spots);
    return true;
}

// The negated key turns the ascending sort into a descending one. Equally strong spots end in an
// order that depends on the order they came in, so the sequence in which classes are measured
// matters as well.
void sort_by_intensity(std::vector<measured_spot>& spots)
{
    partition_sort(std::span<measured_spot>(spots), [](const measured_spot& s) { return -s.intensity; });
}

// The number of threads is not taken from the parameter set; it keeps the default of
// join_parameters.
join_parameters make_join_parameters(const control::job_parameter_set& set)
{
    join_parameters p;
    p.maximum_strong_pixels = set.maximum_number_of_strong_pixels;
    p.minimum_pixels = set.minimum_number_of_pixels_in_a_spot;
    p.maximum_centroid_offset = set.spot_maximum_centroid;
    p.nx = set.nx;
    p.ny = set.ny;
    for (const auto& s : set.segments) p.segments.push_back(s.window);
    return p;
}

void join_spot_tasks(toolkit::report_sink& report, std::int32_t start_time, std::int32_t jobs,
                     const control::job_parameter_set& set)
{
    join_spot_tasks(report, start_time, jobs, make_join_parameters(set));
}

namespace {

// The used pixels as the task files deliver them. As the tasks write them, frames ascend and
// so do the pixels of each frame; such pixels are kept as sorted lists, which give their
// classes directly (spot_classes.hpp). Pixels in another order, or more than the histogram
// announced, go into the pixel table with all that came before them, so that such files are
// joined, or refused, exactly as the table joins them.
class pixel_gathering {
public:
    pixel_gathering(const join_parameters& p, std::int32_t threshold, std::int64_t used, std::int32_t table_size)
        : p_(p), threshold_(threshold), used_(used), table_size_(table_size),
          frame_pixels_(static_cast<std::int64_t>(p.nx) * p.ny)
    {}

    // 0, or the error of pixel_collector::add.
    int add(std::int32_t frame, std::span<const formats::strong_pixel_record> pixels)
    {
        // Once the table exists it takes every later frame; there is no way back to the lists.
        if (table_) return table_->add(frame, pixels);
        used_pixels& l = lists_;
        const std::size_t before = l.index.size();
        bool in_order = true, any = false;
        for (const formats::strong_pixel_record& px : pixels) {
            if (px.value < threshold_) continue;
            // Tested at the first used pixel only, so a frame without used pixels may come at any
            // place in the sequence.
            if (!any && l.frames() > 0 && frame <= l.frame.back()) in_order = false;
            // Indices must strictly ascend within a frame. For 12, 15, 15 the second 15 fails, the
            // frame goes to the table, and its add returns 2 for the repeated pixel.
            if (frame < 0 || px.index < 1 || px.index > frame_pixels_ || l.size() >= used_ ||
                (l.index.size() > before && px.index <= l.index.back()))
                in_order = false;
            if (!in_order) break;
            any = true;
            l.index.push_back(px.index);
            l.value.push_back(px.value);
        }
        if (in_order) {
            if (any) {
                l.frame.push_back(frame);
                // start holds the end of each kept frame, so frame k covers start[k] up to, but
                // not including, start[k + 1].
                l.start.push_back(l.size());
            }
            return 0;
        }
        // The part of this frame already taken is dropped, because the whole frame goes to the
        // table after the earlier ones have been replayed in their order of arrival.
        l.index.resize(before);
        l.value.resize(before);
        table_.emplace(p_.nx, p_.ny, p_.segments, threshold_, table_size_);
        std::vector<formats::strong_pixel_record> earlier;
        for (std::size_t k = 0; k < l.frames(); ++k) {
            earlier.clear();
            for (std::int64_t q = l.start[k]; q < l.start[k + 1]; ++q)
                earlier.push_back({l.index[static_cast<std::size_t>(q)], l.value[static_cast<std::size_t>(q)]});
            if (const int st = table_->add(l.frame[k], earlier); st != 0) return st;
        }
        lists_ = used_pixels();
        return table_->add(frame, pixels);
    }

    std::int64_t stored() const { return table_ ? table_->stored() : lists_.size(); }

    // The number of classes, or -1 when the table is damaged.
    std::int64_t classes()
    {
        // Has to be called before measure: it resolves the parents of the table or fills root_,
        // and measure reads one or the other.
        if (table_) return table_->table().resolve_classes();
        const segment_rows segments(p_.nx, p_.ny, p_.segments);
        // Eight threads give 32 runs; a single thread gives one.
        const std::int32_t runs = p_.threads > 1 ? 4 * p_.threads : 1;
        return label_classes(lists_, p_.nx, segments, runs, p_.threads, root_);
    }

    // The spots of the classes by decreasing intensity; false when the table is damaged.
    bool measure(std::vector<measured_spot>& spots)
    {
        if (table_)
            return measure_table_classes(table_->table(), p_.nx, p_.ny, p_.minimum_pixels, p_.maximum_centroid_offset,
                                         spots);
        measure_classes(lists_, root_, p_.nx, p_.minimum_pixels, p_.maximum_centroid_offset, spots);
        sort_by_intensity(spots);
        return true;
    }

private:
    // Held by reference, so the parameters must outlive this object.
    const join_parameters& p_;
    std::int32_t threshold_;
    std::int64_t used_;
    std::int32_t table_size_;
    std::int64_t frame_pixels_;
    used_pixels lists_;
    std::vector<std::int32_t> root_;
    std::optional<pixel_collector> table_;
};

// The task reports into the step's report, the threshold from the summed histograms, and
// every used pixel of the task files, with the seconds that each task reports.
void collect_tasks(toolkit::report_sink& report, std::int32_t jobs, const join_parameters& p,
                   std::optional<pixel_gathering>& collector, std::vector<std::array<float, 2>>& times)
{
    for (std::int32_t n = 1; n <= jobs; ++n) {
        const std::string name = formats::task_file("LP_", n);
        if (!copy_task_report(name, report)) missing_task_file(report, name);
    }

    // The summed histograms fix the threshold and the size of the pixel table.
    std::vector<std::int64_t> histogram(formats::histogram_counters, 0);
    // All histograms are read before any pixel, since the threshold depends on their sum. That is
    // why each SPOT_ file is opened twice.
    for (std::int32_t n = 1; n <= jobs; ++n) {
        const std::string name = formats::task_file("SPOT_", n);
        file_handle f(name);
        if (!f.get() || formats::read_spot_task_histogram(f.get(), histogram) == formats::spot_task_read::error)
            missing_task_file(report, name);
    }
    std::int64_t used = 0;
    const std::int32_t threshold = strong_pixel_threshold(histogram, p.maximum_strong_pixels, used);
    // Computed in 64 bits, because used above 1073741823 would no longer fit the 32-bit table
    // size. wanted is odd, so the values below 4 that bypass prime are 1 and 3, for used 0 and 1.
    const std::int64_t wanted = 2 * used + 1;
    if (wanted > std::numeric_limits<std::int32_t>::max())
        console_error(report, " !!! ERROR !!! PROGRAMMING ERROR #1 IN \"JOINZUZOVIR\"");
    const std::int32_t size =
        wanted < 4 ? static_cast<std::int32_t>(wanted) : toolkit::prime(static_cast<std::int32_t>(wanted));

    // Collection: every used pixel, united with its neighbours.
    collector.emplace(p, threshold, used, size);
    int damaged = 0;
    const auto on_frame = [&](std::int32_t frame, std::span<const formats::strong_pixel_record> pixels) {
        if (damaged != 0) return;
        const int st = collector->add(frame, pixels);
        // Codes 1 to 5 end the step at once. Code 6 is only remembered: further frames are
        // ignored, and after the read the task file is reported as unreadable.
        if (st >= 1 && st <= 5) {
            std::string l = " !!! ERROR !!! PROGRAMMING ERROR #";
            put_i(l, st, 1);
            console_error(report, l + " IN \"JOINZUZOVIR\"");
        }
        damaged = st;
    };
    for (std::int32_t n = 1; n <= jobs; ++n) {
        const std::string name = formats::task_file("SPOT_", n);
        file_handle f(name);
        if (!f.get()) missing_task_file(report, name);
        float t[2] = {0.0f, 0.0f};
        const formats::spot_task_read st = formats::read_spot_task_pixels(f.get(), on_frame, t);
        if (st == formats::spot_task_read::error || damaged != 0) missing_task_file(report, name);
        times[static_cast<std::size_t>(n - 1)] = {t[0], t[1]};
    }
}

void join_tasks(toolkit::report_sink& report, std::int32_t start_time, std::int32_t jobs, const join_parameters& p)
{
    if (jobs < 1 || jobs > 99) console_error(report, " !!! ERROR !!! ILLEGAL TASK NUMBER");
    const double join_cpu_start = toolkit::cpu_seconds();
    const std::int32_t nx = p.nx, ny = p.ny;
    // Must come before any pixel is handled, as keys are divided by nx and by nx * ny later on.
    if (nx < 1 || ny < 1) report.fatal("INSUFFICIENT NUMBER OF SPOTS.");

    // The tables of the spot list are read on a thread of their own while the task files are
    // read; what they hold counts only when the spot list is written.
    std::vector<std::array<float, 2>> times(static_cast<std::size_t>(jobs), {0.0f, 0.0f});
    std::optional<pixel_gathering> gathered;
    filter_tables tables;
    std::int32_t tables_read = 0;
    // An exception must not leave an OpenMP section, so each section stores its own and it is
    // rethrown after the parallel region.
    std::exception_ptr tables_failure, collection_failure;
    {
        threads::thread_count_scope scope(p.threads > 1 ? 2 : 1);
#pragma omp parallel sections
        {
#pragma omp section
            {
                try {
                    tables_read = read_filter_tables(nx, ny, tables);
                } catch (...) {
                    tables_failure = std::current_exception();
                }
            }
#pragma omp section
            {
                try {
                    collect_tasks(report, jobs, p, gathered, times);
                } catch (...) {
                    collection_failure = std::current_exception();
                }
            }
        }
    }
    // A failure of the task files goes first, and one of the tables waits until the spots are
    // measured. The error reported thus does not depend on which section failed earlier.
    if (collection_failure) std::rethrow_exception(collection_failure);

    {
        pixel_gathering& collector = *gathered;
        const std::int64_t classes = collector.classes();
        std::string l = " NUMBER OF STRONG PIXELS EXTRACTED FROM IMAGES    ";
        put_i(l, collector.stored(), 8);
        report.both("");
        report.both(l);
        l = " NUMBER OF EQUIVALENCE CLASSES (<0: ERROR)        ";
        put_i(l, classes, 8);
        report.both(l);
        if (classes < 0) console_error(report, " !!! ERROR !!! PROGRAMMING ERROR #6 IN \"JOINZUZOVIR\"");
        if (classes == 0) report.fatal("INSUFFICIENT NUMBER OF SPOTS.");

        std::vector<measured_spot> spots;
        if (!collector.measure(spots)) console_error(report, " !!! ERROR !!! PROGRAMMING ERROR IN \"SPUEL\"");
        if (spots.empty()) report.fatal("INSUFFICIENT NUMBER OF SPOTS.");

        // Frees the pixels before the spots are filtered. The reference collector is dangling from
        // here on.
        gathered.reset();
        if (tables_failure) std::rethrow_exception(tables_failure);
        // A negative tables_read takes the place of the filter result, so both share the error
        // codes tested below.
        const std::int32_t saved = tables_read < 0 ? tables_read : filter(tables, nx, ny, p.segments, spots);
        if (saved == -1) report.fatal("CANNOT OPEN OR WRITE  SPOT.QEM");
        if (saved == -2) report.fatal("CANNOT READ \"X,Y-CORRECTIONS.cbf\"");
        if (saved < 0) report.fatal("CANNOT READ BKGINIT.cbf");

        const std::int64_t found = static_cast<std::int64_t>(spots.size());
        l = " NUMBER OF SPOTS CONTAINING SUFFICIENT PIXELS     ";
        put_i(l, found, 8);
        report.both(l);
        l = " OMITTED WEAK SPOTS (INTENSITY<0.1*MEDIAN)        ";
        put_i(l, found - saved, 8);
        report.both(l);
        l = " NUMBER OF DIFFRACTION SPOTS SAVED (SPOT.QEM)     ";
        put_i(l, saved, 8);
        report.both(l);
    }

    // The step's CPU: what every task reported, and the join's own work here.
    double cpu = toolkit::cpu_seconds() - join_cpu_start;
    // Only the first value of each task, its CPU time, is added. The elapsed times are just
    // listed, and the total elapsed time is measured from start_time instead.
    for (const auto& t : times) cpu += t[0];
    report.both("");
    std::string l = " total cpu time used for ZUZOVIR          ";
    put_f(l, cpu, 10, 1);
    report.both(l + " sec");
    l = " total elapsed wall-clock time for ZUZOVIR";
    put_f(l, toolkit::elapsed_ms(start_time, toolkit::wall_clock_ms()) / 1000.0, 10, 1);
    report.both(l + " sec");
    report.both("");
    report.both(" TASK     cpu time (sec)    elapsed wall-clock time (sec)");
    for (std::int32_t n = 1; n <= jobs; ++n) {
        l.clear();
        put_i(l, n, 4);
        put_f(l, times[static_cast<std::size_t>(n - 1)][0], 14, 1);
        put_f(l, times[static_cast<std::size_t>(n - 1)][1], 24, 1);
        report.both(l);
    }
    report.flush();

    // Only now, with SPOT.QEM and the report complete, are the task files given up.
    for (std::int32_t n = 1; n <= jobs; ++n) {
        // An exception before this point leaves the task files in place. The results of remove are
        // ignored, so a file that cannot be deleted does not fail the step.
        std::remove(formats::task_file("LP_", n).c_str());
        std::remove(formats::task_file("SPOT_", n).c_str());
    }
}

}  // namespace

// The whole join runs inside the guard, so an exception from any stage, from the check of the task
// number to the last table, passes through it.
void join_spot_tasks(toolkit::report_sink& report, std::int32_t start_time, std::int32_t jobs, const join_parameters& p)
{
    removing_spots_on_error([&] { join_tasks(report, start_time, jobs, p); });
}

void removing_spots_on_error(const std::function<void()>& work) { toolkit::removing_on_error("SPOT.QEM", work); }

}  // namespace qem::spots
