// Every table's classes and entry points, declared from catalogue.def.
#pragma once

#include "table_pattern.h"

#define QMX_TABLE(number, stem, NAME, group, step, header, variation, source, definition, alternate, \
                  attributes)                                                                       \
  QMX_DECLARE_TABLE(number, stem, variation, source)
#include "catalogue.def"
#undef QMX_TABLE
