#pragma once
// Notice messages as the generator builds them.

#include "downlink_words.h"
#include "txgen/traffic/notices.h"
