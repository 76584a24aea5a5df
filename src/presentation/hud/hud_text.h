#pragma once
// The HUD's texts (hud_text) are shared with the exchange window's panels, below the HUD.
#include "presentation/exchange/panel_style.h"
