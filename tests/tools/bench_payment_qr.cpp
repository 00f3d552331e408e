// Benchmark of the payment QR code: per content, the time of the segmenter, of the whole encoding
// (segments, version, mask) and of the SVG writer, and the SVG's size. Prints one line per content.
//   bench-payment-qr [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform_account/payment_qr.hpp"
#include "platform_account/qr_segmenter.hpp"

namespace pa = tessaly::platform_account;
using Clock = std::chrono::steady_clock;

namespace {

// Median microseconds of `runs` calls of `work`.
template <class Work>
double median_us(int runs, Work work) {
  std::vector<double> times;
  // Room for every sample is taken up front, so growing the vector cannot fall between two timed
  // calls.
  times.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Only the middle element is needed, so a partial sort does: 200 runs read index 100, the upper
  // of the two middle values. main keeps runs at 1 or more, so the index exists.
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[runs / 2];
}

// Volatile, so the results count as used and the optimizer cannot drop the timed calls.
volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max turns into one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  struct Content {
    const char* name;
    std::string text;
  };
  const std::vector<Content> contents = {
      {"payment URL", "weixin://wxpay/bizpayurl?pr=Xy7Q2aB"},
      {"empty", ""},
      {"2331 bytes", std::string(2331, 'a')},
      {"mixed 3200",
       [] {
         std::string s;
         while (s.size() < 3200) s += "PAY-2026/12/16:01234567890123456789";
         // The unit is 35 characters, so the loop stops at 92 copies, 3220 characters, and the cut
         // brings it to exactly 3200.
         return s.substr(0, 3200);
       }()},
  };
  for (const Content& c : contents) {
    auto code = pa::encode_payment_qr(c.text);
    if (!code.ok()) {
      std::printf("%-12s  %s\n", c.name, code.error().c_str());
      return 1;
    }
    const std::string svg = pa::qr_svg(*code);
    const int version = code->getVersion();
    const double segment = median_us(runs, [&] {
      // The width of a QR segment's length field changes at versions 10 and 27, so the lowest
      // version of each group stands for it: version 12 passes 10.
      sink = sink + pa::optimal_runs(c.text, version < 10 ? 1 : version < 27 ? 10 : 27).size();
    });
    const double encode = median_us(runs, [&] { sink = sink + pa::encode_payment_qr(c.text)->getSize(); });
    const double write = median_us(runs, [&] { sink = sink + pa::qr_svg(*code).size(); });
    const double whole = median_us(runs, [&] { sink = sink + pa::payment_qr_svg(c.text)->size(); });
    std::printf(
        "%-12s  version %2d  %4zu bytes in  svg %7zu bytes  segmenter %8.1f us  encode %8.1f us  "
        "svg writer %7.1f us  payment_qr_svg %8.1f us  (median of %d)\n",
        c.name, version, c.text.size(), svg.size(), segment, encode, write, whole, runs);
  }
  return 0;
}
