// The entity editor (see entity_editor.h).
#include "presentation/developer_tools/entity_editor.h"

void ui_entity_editor() {}
