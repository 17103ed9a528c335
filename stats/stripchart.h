// A text strip chart: a ring of samples and a grid of characters that the
// samples are drawn into and printed from, framed, inside an HTML pre
// element. The statistics page draws its time series with it, no images.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/refstring.h"

class stripchart {
public:
    enum : uint32_t {
        squaredx = 1,
        squaredy = 2,
        reversedy = 4,
        clearonce = 8, // the grid is cleared at creation, not at every render
        filled = 0x10, // every cell below a mark is marked too
    };

    // mode 0: every stored sample spread over the capacity; 1: over their
    // count; 2: the newest `columns` samples (the ring then holds columns).
    // Null when memory runs out.
    static stripchart* create(int mode, uint32_t flags, int capacity, int rows, int columns);
    static void destroy(stripchart* chart);

    // Stores the sample at the next ring slot; a finite one widens min and max.
    void add(double value);
    // min and max as they stand (after render in mode 2: of the drawn
    // samples); both 0 while no finite sample was seen.
    void range(double& lowest, double& highest) const;
    // Draws the samples into the grid: the largest in the top row, the
    // smallest in the bottom row. Samples that are not finite are skipped,
    // unwritten slots are never read, and no mark falls outside the grid.
    void render(char background, char mark);
    // The framed grid: a border line, one "|<font color=\"blue\">...</font>|"
    // line per row, the border again.
    void print(std::ostream& out) const;

    const std::string& cells() const { return grid; }

private:
    stripchart() = default;

    int mode = 0;
    uint32_t flags = 0;
    std::vector<double> ring;
    int next = 0;
    int stored = 0; // slots written so far (at most capacity)
    int capacity = 0;
    int columns = 0;
    int rows = 0;
    double max = -3.4028234663852886e38;
    double min = 3.4028234663852886e38;
    std::string grid; // row-major, row 0 on top
};

// The "%g" text of the value truncated toward zero to two decimals.
refstring& roundedvalue(refstring& out, double value);

// print, then "<br>", the label and a line end. The image name and the two
// sizes are taken and not used: the chart is text.
void drawstrip(std::ostream& out, const stripchart& chart, const char* image, const char* width, const char* height,
               const std::string& label);
