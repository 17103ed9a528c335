/*
 * Turns a stream of samples into a character picture. add fills a ring and widens min and max,
 * render maps stored samples to cells of the grid, and print copies the grid out inside a frame.
 * In mode 2 render replaces min and max with those of the samples it draws, so range gives
 * different limits before and after it.
 */
#include "stats/stripchart.h"

#include <cmath>
#include <cstdio>
#include <new>

namespace {

// A new chart has min at this value and max at its negative; max below min thus means that no
// finite sample has come.
constexpr double floatmax = 3.4028234663852886e38;

int clampto(double v, int low, int high)
{
    if (!(v >= low)) // NaN too
        return low;
    return v > high ? high : static_cast<int>(v);
}

} // namespace

stripchart* stripchart::create(int mode, uint32_t flags, int capacity, int rows, int columns)
{
    if (rows < 1 || columns < 1 || capacity < 1)
        return nullptr;
    stripchart* c = new (std::nothrow) stripchart;
    if (!c)
        return nullptr;
    try {
        c->mode = mode;
        c->flags = flags;
        c->capacity = mode == 2 ? columns : capacity;
        c->ring.assign(static_cast<size_t>(c->capacity), 0.0);
        c->rows = rows;
        c->columns = columns;
        c->grid.assign(static_cast<size_t>(rows) * static_cast<size_t>(columns), ' ');
    } catch (const std::bad_alloc&) {
        delete c;
        return nullptr;
    }
    return c;
}

void stripchart::destroy(stripchart* chart)
{
    delete chart;
}

void stripchart::add(double value)
{
    int position = next % capacity;
    ring[static_cast<size_t>(position)] = value;
    if (std::isfinite(value)) {
        if (value > max)
            max = value;
        if (value < min)
            min = value;
    }
    // next is left at capacity, not 0, when the last slot fills, so that render sees the full
    // ring: with capacity 3 the third add leaves 3, and the fourth writes slot 0 and leaves 1.
    next = position + 1;
    if (stored < capacity)
        stored++;
}

void stripchart::range(double& lowest, double& highest) const
{
    if (max < min) {
        lowest = highest = 0;
        return;
    }
    lowest = min;
    highest = max;
}

void stripchart::render(char background, char mark)
{
    if (!(flags & clearonce))
        grid.assign(grid.size(), background);
    int first = 0, end = next;
    double span = capacity;
    if (mode == 1) {
        span = next;
    } else if (mode == 2) {
        // The newest samples, at the right when there are fewer than columns.
        int count = stored < columns ? stored : columns;
        first = next - count;
        // With 60 slots full and next at 10, first is -50 + 60 = 10 and end is 70; i % capacity
        // then visits slots 10 to 59 and 0 to 9, oldest first.
        if (first < 0)
            first += capacity;
        end = first + count;
        span = columns;
        max = -floatmax;
        min = floatmax;
        for (int i = first; i < end; i++) {
            double v = ring[static_cast<size_t>(i % capacity)];
            if (!std::isfinite(v))
                continue;
            if (v > max)
                max = v;
            if (v < min)
                min = v;
        }
    }
    double range = max - min;
    // Equal samples would divide by zero; with 1 they all land in the bottom row.
    if (range == 0 || !std::isfinite(range))
        range = 1;
    int shift = mode == 2 ? columns - (end - first) : 0;
    for (int i = first; i < end; i++) {
        double v = ring[static_cast<size_t>(i % capacity)];
        if (!std::isfinite(v))
            continue;
        // In mode 0 with 1440 slots and 60 columns, sample 720 falls in column 30, and squaredx
        // moves it to 30 * 30 / 60 = 15.
        double xv = span > 0 ? std::trunc(columns * static_cast<double>(i - first) / span) : 0;
        if (flags & squaredx)
            xv = std::trunc(xv * xv / columns);
        int x = clampto(xv + shift, 0, columns - 1);
        // With 10 rows and limits 0 and 100, a sample of 50 gives 4 and lands in row 5; squaredy
        // makes it 16 / 9 = 1, row 8. With reversedy the flip comes before the squaring: 5, then
        // 25 / 9 = 2, row 2.
        double tv = std::trunc((rows - 1) * (v - min) / range);
        if (flags & reversedy)
            tv = rows - tv - 1;
        if ((flags & squaredy) && rows > 1)
            tv = std::trunc(tv * tv / (rows - 1));
        if (!(flags & reversedy))
            tv = rows - tv - 1;
        int t = clampto(tv, 0, rows - 1);
        grid[static_cast<size_t>(x + t * columns)] = mark;
        if (flags & filled)
            for (int r = t + 1; r < rows; r++)
                grid[static_cast<size_t>(x + r * columns)] = mark;
    }
}

void stripchart::print(std::ostream& out) const
{
    std::string border = "+" + std::string(static_cast<size_t>(columns), '-') + "+\n";
    out << border;
    for (int r = 0; r < rows; r++)
        out << "|<font color=\"blue\">" << grid.substr(static_cast<size_t>(r * columns), static_cast<size_t>(columns))
            << "</font>|\n";
    out << border;
}

// 3.14159 gives "3.14". Adding 0.0 turns the negative zero that -0.001 leaves into 0, which would
// otherwise print as "-0".
refstring& roundedvalue(refstring& out, double value)
{
    char text[64];
    // Truncated in floating point: a 32-bit conversion is undefined for the
    // large values (and the empty chart's limits) a chart can hold.
    std::snprintf(text, sizeof text, "%g", std::trunc(value * 100) * 0.01 + 0.0);
    out = text;
    return out;
}

void drawstrip(std::ostream& out, const stripchart& chart, const char*, const char*, const char*,
               const std::string& label)
{
    chart.print(out);
    out << "<br>" << label << "\n";
}
