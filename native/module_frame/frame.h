// Everything module code needs of the frame.
#pragma once

#include "calls.h"
#include "classes.h"
#include "constants.h"
#include "coroutine.h"
#include "function.h"
#include "handling.h"
#include "module.h"
#include "ref.h"
