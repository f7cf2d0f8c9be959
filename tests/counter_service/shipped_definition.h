// A counter set definition as the agent ships it, parsed; a test failure when it cannot be.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "counter_set.h"
#include "counter_set_strings.h"

namespace cstest {

inline qmx::CounterSetDefinition Definition(int id) {
  std::vector<std::string> v;
  qmx::CounterSetDefinition def;
  std::string error;
  if (!qmx::CounterSetStrings(id, &v) || v.size() != 5) {
    ADD_FAILURE() << "no definition " << id;
    return def;
  }
  std::string five[5] = {v[0], v[1], v[2], v[3], v[4]};
  if (!qmx::ParseCounterSet(five, &def, &error)) ADD_FAILURE() << id << ": " << error;
  return def;
}

}  // namespace cstest
