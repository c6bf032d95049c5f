#pragma once
#include <interface/Control.h>
