#include "app/PumpSimulator.h"
