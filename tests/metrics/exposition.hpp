#pragma once
// Test side: reads the Prometheus text exposition format back into samples, so that tests
// check figures rather than match strings.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace varnhold::metrics::testing {

using Labels = std::map<std::string, std::string>;

// The samples and declared types of one exposition. Refuses (fails the test on) anything
// that is not a comment, a blank line or `name{label="value",...} number`.
struct Exposition {
  std::map<std::string, std::string> types;               // family name -> counter, gauge, ...
  std::map<std::pair<std::string, Labels>, double> samples;

  static Exposition parse(const std::string& text) {
    Exposition out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.starts_with("# HELP ")) continue;
      if (line.starts_with("# TYPE ")) {
        std::istringstream words(line.substr(7));
        std::string name, type;
        words >> name >> type;
        out.types[name] = type;
        continue;
      }
      auto [name, labels, value] = parse_sample(line);
      EXPECT_TRUE(out.samples.emplace(std::pair{name, labels}, value).second) << "repeated series: " << line;
    }
    return out;
  }

  static std::tuple<std::string, Labels, double> parse_sample(const std::string& line) {
    std::size_t i = line.find_first_of("{ ");
    std::string name = line.substr(0, i);
    Labels labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (line.at(i) != '}') {
        const std::size_t eq = line.find('=', i);
        std::string key = line.substr(i, eq - i);
        i = eq + 1;
        EXPECT_EQ(line.at(i), '"') << line;
        std::string value;
        for (++i; line.at(i) != '"'; ++i) {
          if (line[i] == '\\') {
            ++i;
            value += line.at(i) == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        ++i;
        if (line.at(i) == ',') ++i;
        labels.emplace(std::move(key), std::move(value));
      }
      ++i;
    }
    EXPECT_EQ(line.at(i), ' ') << line;
    const std::string number = line.substr(i + 1, line.find(' ', i + 1) - i - 1);
    double value = 0;
    if (number == "+Inf") {
      value = INFINITY;
    } else {
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      EXPECT_TRUE(ec == std::errc() && end == number.data() + number.size()) << line;
    }
    return {name, labels, value};
  }

  // The sample's value; a missing series fails the test and reads as NaN.
  double at(const std::string& name, const Labels& labels = {}) const {
    auto it = samples.find({name, labels});
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << name << " " << ::testing::PrintToString(labels);
      return NAN;
    }
    return it->second;
  }
  bool has(const std::string& name, const Labels& labels) const { return samples.contains({name, labels}); }

  // The values one label takes across the samples of `name`.
  std::set<std::string> label_values(const std::string& name, const std::string& label) const {
    std::set<std::string> values;
    for (const auto& [key, value] : samples) {
      if (key.first == name && key.second.contains(label)) values.insert(key.second.at(label));
    }
    return values;
  }
};

}  // namespace varnhold::metrics::testing
