// Access to the model store through the sibling modules PCA_Test and config,
// and the lock list taken from a model record.
#pragma once

#include "skarvel_recon/pyapi/pyapi.hpp"

namespace skarvel::acquisition {

// Reads `Model_id`, then `version`, from the request and returns the model
// record: PCA_Test.get_model_by_ID(Model_id) for the version "v-test" exactly,
// config.get_model_by_id_and_version(Model_id, version) otherwise. Both
// siblings are looked up in the module namespace at the call.
py::object fetch_model(py::handle info);

// Positions i of `point_info` whose entry's `lock` is true, ascending, as a
// list. A failure while reading or testing one entry leaves that point
// unlocked.
py::object lock_list(py::handle point_info);

}  // namespace skarvel::acquisition
