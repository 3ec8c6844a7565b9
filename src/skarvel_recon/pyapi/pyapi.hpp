// The Python boundary toolkit, the bottom floor of skarvel_recon: every
// folder above includes this and nothing here includes them.
#pragma once

#include "skarvel_recon/pyapi/names.hpp"
#include "skarvel_recon/pyapi/object.hpp"
#include "skarvel_recon/pyapi/ops.hpp"
#include "skarvel_recon/pyapi/scope.hpp"
