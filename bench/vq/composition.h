// Bench support: the stored measurements of a two-unit train driven from the front cab, as the
// rolling-stock-composition calculator reads them.
#pragma once

#include "internal/vq/calculators.h"

namespace plo::vq::bench {

inline MeasurementMap CompositionMeasurements() {
  return {{"Operational_mode", {"Dienstvaardig_met_bediende_cabine", true}},
          {"TrainSetNumber_TrainSet_1", {"2417", true}},
          {"TrainSetNumber_TrainSet_2", {"2421", true}},
          {"TrainSetNumber_TrainSet_3", {"0", true}},
          {"Orientation_Trainset_1", {"17", true}},
          {"Orientation_Trainset_2", {"1", true}},
          {"Orientation_Trainset_3", {"0", true}}};
}

}  // namespace plo::vq::bench
