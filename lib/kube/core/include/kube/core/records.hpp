#pragma once
// Every typed record of the cluster layer, for code that wants them all.

#include "kube/core/apps_v1.hpp"
#include "kube/core/cert_manager.hpp"
#include "kube/core/coordination_v1.hpp"
#include "kube/core/core_v1.hpp"
#include "kube/core/list.hpp"
#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"
#include "kube/core/status.hpp"
