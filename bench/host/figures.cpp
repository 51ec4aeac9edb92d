/*
 * Turns benchmark samples into a text table. A Row goes in through Table::add, which reports it on
 * stderr at once, may append it to a TSV file, and then keeps it in rows_. Table::print later
 * builds the cells of all rows first and then sizes the columns to the widest cell. Ratios are
 * worked out only there, so a reference row may be added after the rows that are divided by it.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qiv::bench {

namespace {

// The size is tested before rounding, so 9.996 comes out as 10.00. Negative values take the last
// branch: -250 gives -250.00.
std::string number(double v) {
  char buf[32];
  if (v >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (v >= 10) std::snprintf(buf, sizeof buf, "%.1f", v);
  else std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Width in terminal columns: the arrow is one column but three bytes.
size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(const std::string& s, size_t width) {
  size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string range(const Row& r) {
  // One sample has no spread, so rows with a single figure leave the cell empty.
  if (r.samples.size() < 2) return "";
  auto [lo, hi] = std::minmax_element(r.samples.begin(), r.samples.end());
  return number(*lo) + "–" + number(*hi) + " (n=" + std::to_string(r.samples.size()) + ")";
}

}  // namespace

double median(std::vector<double> s) {
  if (s.empty()) return 0;
  std::sort(s.begin(), s.end());
  // For {1, 2, 3, 10}, m is 2 and the result is (2 + 3) / 2 = 2.5; for three values m is 1, the
  // middle one.
  size_t m = s.size() / 2;
  return s.size() % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

void Table::add(Row row) {
  printProgress(row);
  // For bench/run-all.sh, which gathers every benchmark's rows into one
  // table: measurement, pair, unit, median, error; tab-separated.
  if (const char* path = std::getenv("QIV_BENCH_TSV"); path && *path) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\t%s\t%s\t%.6g\t%s\n", row.measurement.c_str(), row.pair.c_str(), row.unit.c_str(),
                   row.error.empty() ? median(row.samples) : 0.0, row.error.c_str());
      std::fclose(f);
    }
  }
  // Moved last, because the steps above still read the row.
  rows_.push_back(std::move(row));
}

void Table::printProgress(const Row& r) {
  if (!r.error.empty()) std::fprintf(stderr, "  %s, %s: FAILED: %s\n", r.measurement.c_str(), r.pair.c_str(), r.error.c_str());
  else std::fprintf(stderr, "  %s, %s: %s %s\n", r.measurement.c_str(), r.pair.c_str(), number(median(r.samples)).c_str(), r.unit.c_str());
}

void Table::print() const {
  const char* header[] = {"measurement", "pair", "median", "unit", "range", "ours/js"};
  size_t width[6] = {};
  std::vector<std::vector<std::string>> cells;
  for (auto& r : rows_) {
    std::vector<std::string> c{r.measurement, r.pair};
    if (!r.error.empty()) {
      c.insert(c.end(), {"failed", "", r.error, ""});
    } else {
      c.insert(c.end(), {number(median(r.samples)), r.unit, range(r), ""});
      auto ref = std::find_if(rows_.begin(), rows_.end(), [&](const Row& x) {
        return x.reference && x.measurement == r.measurement && x.error.empty();
      });
      // The reference row gets no ratio, and a median of 0 is kept out of the division. 4.5
      // against 3.0 gives 1.50.
      if (!r.reference && ref != rows_.end() && median(ref->samples) > 0)
        c[5] = number(median(r.samples) / median(ref->samples));
    }
    cells.push_back(std::move(c));
  }
  for (size_t i = 0; i < 6; ++i) {
    width[i] = columns(header[i]);
    for (auto& c : cells) width[i] = std::max(width[i], columns(c[i]));
  }
  auto line = [&](const std::vector<std::string>& c) {
    std::string out = "|";
    for (size_t i = 0; i < 6; ++i) out += " " + pad(c[i], width[i]) + " |";
    std::printf("%s\n", out.c_str());
  };
  line({header, header + 6});
  std::vector<std::string> rule;
  for (size_t i = 0; i < 6; ++i) rule.push_back(std::string(width[i], '-'));
  line(rule);
  for (auto& c : cells) line(c);
  std::fflush(stdout);
}

}  // namespace qiv::bench
