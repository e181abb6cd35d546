// The package container: header and repair, index, entries, package object.
#pragma once

#include "dbpf/entry.h"
#include "dbpf/fatal.h"
#include "dbpf/header.h"
#include "dbpf/index.h"
#include "dbpf/package.h"
#include "dbpf/package_kind.h"
