// The package container: header and its repair, index, stored data, passes, package object.
#pragma once

#include "dbpf/errors.h"
#include "dbpf/header.h"
#include "dbpf/header_repair.h"
#include "dbpf/index.h"
#include "dbpf/package.h"
#include "dbpf/package_kind.h"
#include "dbpf/pass_context.h"
#include "dbpf/stored_data.h"
