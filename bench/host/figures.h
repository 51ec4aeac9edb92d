#pragma once
// The benchmark's table: rows of (measurement, pair, samples), each shown
// as its median with the range, and its ratio to the reference (js) row of
// the same measurement from this run.
#include <string>
#include <vector>

namespace qiv::bench {

double median(std::vector<double> samples);

struct Row {
  std::string measurement;  // e.g. "throughput TCP+Noise"
  std::string pair;         // e.g. "ours→js"
  std::string unit;         // e.g. "Gbit/s"
  std::vector<double> samples;
  std::string error;        // set when the measurement failed
  // The js-libp2p row of its measurement, that the others are divided by.
  bool reference = false;
};

class Table {
 public:
  void add(Row row);
  // Also written as the rows come, so a long run shows progress.
  void print() const;
  static void printProgress(const Row& row);

 private:
  std::vector<Row> rows_;
};

}  // namespace qiv::bench
