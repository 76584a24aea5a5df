// Nodes, names and keys, the tree, root surfaces and the frame cycle.
// State: main thread only.
#include "engine/ui/ui_node.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <sodium.h>

#include "engine/assert.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"

// Keeps nodes alive from frame to frame while panels declare them anew. A declaration builds a key
// from its name and the open parent's key, finds or allocates the node in ui_rects, and links it
// under the top of ui_parent_stack. ui_new_frame comes first: it advances the frame number, reuses
// the text storage and picks the surface under the mouse from the lists the last frame left.
// ui_end_frame places the surfaces, records rectangles for the next frame and frees nodes with an
// older last_frame. The lists and focus pointers only borrow nodes, so freeing one must also drop
// those borrowed pointers.
Hash_Table<std::string_view, Rect*, UI_Text_Hash> ui_rects;
std::vector<Rect*> ui_roots;
std::vector<Rect*> ui_windows;
std::vector<Rect*> ui_tooltips;
std::vector<Rect*> ui_surfaces;
std::vector<Rect*> ui_parent_stack;
Rect* ui_input_owner = nullptr;
bool ui_mouse_over_ui = false;
u64 ui_frame_number = 0;

Rect* ui_focused_text_input = nullptr;
bool ui_text_input_wanted = false;
UI_Text_Input_Area ui_text_input_area;

UIAnchor ui_style_anchor = UIAnchor::NONE;
UILayout ui_style_layout = UILayout::NONE;
UISizing ui_style_sizing_x = UISizing::NONE;
UISizing ui_style_sizing_y = UISizing::NONE;
UIOffAxisLayout ui_style_offaxis_layout = UIOffAxisLayout::NONE;
UIColourScheme ui_style_colours;
f32 ui_style_font = 12.0f;
f32 ui_style_margin = 0;
f32 ui_style_nine_patch_inset = 0;
f32 ui_style_padding = 0;

// The braces fill UI_Style by position, so this order must match the struct. The last four values
// are all f32, and swapping two of them would still compile.
UI_Style ui_style() {
  return {ui_style_anchor, ui_style_layout,  ui_style_sizing_x, ui_style_sizing_y,         ui_style_offaxis_layout,
          ui_style_colours, ui_style_font,   ui_style_margin,   ui_style_nine_patch_inset, ui_style_padding};
}

void ui_set_style(const UI_Style& style) {
  ui_style_anchor = style.anchor;
  ui_style_layout = style.layout;
  ui_style_sizing_x = style.sizing_x;
  ui_style_sizing_y = style.sizing_y;
  ui_style_offaxis_layout = style.offaxis_layout;
  ui_style_colours = style.colours;
  ui_style_font = style.font;
  ui_style_margin = style.margin;
  ui_style_nine_patch_inset = style.nine_patch_inset;
  ui_style_padding = style.padding;
}

namespace {

constexpr std::string_view ID_SEPARATOR = "###";
constexpr std::string_view SUFFIX_SEPARATOR = "##";

// The smallest chunk, 65536 bytes; a single larger request gets a chunk of exactly its own size.
constexpr size_t FRAME_TEXT_CHUNK = 64 * 1024;

// Chunks that stay from frame to frame; a frame fills them from the first again.
struct Frame_Text_Storage {
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  std::vector<Chunk> chunks;
  // Chunks before current are closed until the next reset; in chunks[current] the first used bytes
  // are handed out; later chunks are free.
  size_t current = 0, used = 0;

  // Bumps used within the current chunk and moves on when the request does not fit, leaving the
  // rest of that chunk idle until the reset. With 65000 of 65536 bytes used, a request for 1000
  // goes to the start of the next chunk that is large enough, or to a new one. Growing the vector
  // moves only the owning pointers, so texts already handed out stay where they are.
  char* allocate(size_t size) {
    for (; current < chunks.size(); current++, used = 0) {
      if (used + size <= chunks[current].size) {
        char* out = chunks[current].bytes.get() + used;
        used += size;
        return out;
      }
    }
    const size_t chunk = std::max(FRAME_TEXT_CHUNK, size);
    chunks.push_back({std::make_unique<char[]>(chunk), chunk});
    current = chunks.size() - 1;
    used = size;
    return chunks.back().bytes.get();
  }
};
Frame_Text_Storage frame_text_storage;
// Views into the chunks, so they must be wiped and dropped before the chunks are reused or freed.
std::vector<std::string_view> frame_text_secrets;

}  // namespace

const char* ui_type_name(UI_TYPE type) {
  // There is no default case; a value outside the enumeration falls through to "UNKNOWN".
  switch (type) {
    case UI_TYPE::ROOT: return "ROOT";
    case UI_TYPE::LABEL: return "LABEL";
    case UI_TYPE::ICON: return "ICON";
    case UI_TYPE::TEXTINPUT: return "TEXTINPUT";
    case UI_TYPE::BUTTON: return "BUTTON";
    case UI_TYPE::DROPDOWN: return "DROPDOWN";
    case UI_TYPE::TOGGLE: return "TOGGLE";
    case UI_TYPE::SLIDER: return "SLIDER";
    case UI_TYPE::LABELEDINPUT: return "LABELEDINPUT";
    case UI_TYPE::WINDOW: return "WINDOW";
    case UI_TYPE::CONTAINER: return "CONTAINER";
    case UI_TYPE::SCROLLBOX: return "SCROLLBOX";
    case UI_TYPE::LIST: return "LIST";
    case UI_TYPE::TABLE: return "TABLE";
    case UI_TYPE::GRAPH: return "GRAPH";
    case UI_TYPE::BLOCK: return "BLOCK";
  }
  return "UNKNOWN";
}

u64 UI_Text_Hash::operator()(std::string_view text) const {
  // The length goes into the seed because the tail is padded with zeros: without it "a" and "a"
  // followed by a zero byte would hash alike.
  u64 h = 0x9e3779b97f4a7c15ull ^ text.size();
  const char* p = text.data();
  size_t n = text.size();
  // memcpy reads each word, since a key's bytes need not be aligned for a u64.
  for (; n >= 8; p += 8, n -= 8) {
    u64 word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  u64 tail = 0;
  if (n) std::memcpy(&tail, p, n);
  return hash_mix_u64(h ^ tail);
}

std::string_view ui_frame_text(std::string_view a, std::string_view b, std::string_view c) {
  const size_t size = a.size() + b.size() + c.size();
  // An empty result takes no storage and has a null data pointer.
  if (size == 0) return {};
  char* out = frame_text_storage.allocate(size);
  std::memcpy(out, a.data(), a.size());
  if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  if (!c.empty()) std::memcpy(out + a.size() + b.size(), c.data(), c.size());
  return {out, size};
}

char* ui_frame_text_alloc(size_t size) { return frame_text_storage.allocate(size); }

void ui_frame_text_mark_secret(std::string_view text) {
  if (!text.empty()) frame_text_secrets.push_back(text);
}

void ui_frame_text_reset(bool release) {
  // Wiping comes before the storage is rewound or freed, while the views still point at live
  // bytes. sodium_memzero is used because a plain memset before a free may be optimised away.
  for (std::string_view secret : frame_text_secrets) sodium_memzero(const_cast<char*>(secret.data()), secret.size());
  frame_text_secrets.clear();
  frame_text_storage.current = 0;
  frame_text_storage.used = 0;
  if (release) frame_text_storage.chunks.clear();
}

// Under a parent with key "root", "Save" gives key "Save-root", "Save##2" shows "Save" with key
// "Save##2-root", and "Save###btn" shows "Save" with key "btn-root". Only the "###" form lets a
// label change while the node stays the same. In "a##b###c" the longer separator wins: the label
// is "a##b" and the id "c".
UI_Name_Parts ui_decompose_and_generate_id(const Rect* parent, std::string_view name) {
  std::string_view label = name, id = name;
  bool label_in_key = true;
  // The first "###" starts at or after the first "##".
  if (const size_t suffix = name.find(SUFFIX_SEPARATOR); suffix != std::string_view::npos) {
    if (const size_t at = name.find(ID_SEPARATOR, suffix); at != std::string_view::npos) {
      label = name.substr(0, at);
      const std::string_view rest = name.substr(at + ID_SEPARATOR.size());
      // With no further separator find returns npos, and substr then takes the whole rest.
      id = rest.substr(0, rest.find(ID_SEPARATOR));
      label_in_key = false;
    } else {
      label = name.substr(0, suffix);
    }
  }
  UI_Name_Parts parts;
  parts.label_in_key = label_in_key;
  parts.label = ui_frame_text(label);
  parts.key = parent ? ui_frame_text(id, "-", parent->key) : ui_frame_text(id);
  return parts;
}

// Does not stamp last_frame: the caller must, or ui_end_frame frees the node in the same frame.
UI_Node_Lookup ui_get_or_create(std::string_view name, UI_TYPE kind) {
  const Rect* parent = ui_parent_stack.empty() ? nullptr : ui_parent_stack.back();
  const UI_Name_Parts parts = ui_decompose_and_generate_id(parent, name);
  UI_Node_Lookup out;
  out.label = parts.label;
  out.label_in_key = parts.label_in_key;
  if (Rect** found = ui_rects.find(parts.key)) {
    out.node = *found;
    quorls_assert(out.node->type == kind, "UI key '%' reused with type % after type %.", parts.key,
                  ui_type_name(kind), ui_type_name(out.node->type));
    // Off-axis layout and colours follow the style on every declaration; the sizing modes are
    // copied only at creation.
    out.node->offaxis_layout = ui_style_offaxis_layout;
  } else {
    Rect* node = new Rect;
    node->type = kind;
    // An owned copy, because parts.key lies in the frame's text storage and dies with the next
    // ui_new_frame.
    node->key = std::string(parts.key);
    node->sizing_x = ui_style_sizing_x;
    node->sizing_y = ui_style_sizing_y;
    node->offaxis_layout = ui_style_offaxis_layout;
    // The table's key views the node's own copy, which never moves with the node.
    ui_rects.set(std::string_view(node->key), node);
    out.node = node;
    out.created = true;
  }
  out.node->colours = ui_style_colours;
  return out;
}

void ui_clear_links(Rect* node) {
  node->first = nullptr;
  node->last_child = nullptr;
  node->child_count = 0;
  node->next = nullptr;
  node->parent = nullptr;
}

void ui_append_to_parent(Rect* node) {
  Rect* parent = ui_parent_stack.empty() ? nullptr : ui_parent_stack.back();
  // Child lists are rebuilt every frame, so a node already among this parent's children this
  // frame was attached to it earlier in this frame.
  const bool attached_here = parent && node->parent == parent && node->attached_frame == ui_frame_number;
  // Cleared only after attached_here has read it, so that a node declared with no open parent does
  // not keep last frame's.
  node->parent = nullptr;
  if (!parent) return;
  if (attached_here) {
    quorls_assert(false, "UI widget '%' was appended more than once under parent '%' in one frame.", node->key,
                  parent->key);
    return;
  }
  // The node's own child list is emptied here too, so a container has to be appended before any
  // child is appended to it.
  node->next = nullptr;
  node->first = nullptr;
  node->last_child = nullptr;
  node->child_count = 0;
  node->parent = parent;
  node->attached_frame = ui_frame_number;
  if (parent->last_child) {
    parent->last_child->next = node;
  } else {
    parent->first = node;
  }
  parent->last_child = node;
  parent->child_count++;
}

bool ui_any_child_interacted(const Rect* node) {
  for (const Rect* child = node->first; child; child = child->next) {
    if (child->interacted) return true;
  }
  return false;
}

void ui_begin(std::string_view name, vec2 position) {
  // The key is built from the parent stack as it stands, so a root begun while another is open
  // gets that one's key as a suffix.
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::ROOT);
  Rect* root = found.node;
  // Anchor and layout are fixed at creation; changing the style later does not affect an existing
  // root.
  if (found.created) {
    root->self_align = ui_style_anchor;
    root->layout = ui_style_layout;
  }
  root->self_align_offset = position;
  root->last_frame = ui_frame_number;
  root->cursor = {0, 0};
  root->pos = {0, 0};
  // A root does not pass through ui_append_to_parent, so last frame's children have to be dropped
  // here.
  ui_clear_links(root);
  ui_roots.push_back(root);
  ui_parent_stack.push_back(root);
}

// Needs the root on top of the stack, so whatever was opened inside it must already be popped.
// Margin and padding count on both sides: margin 4 and padding 6 add 20 to the content's width and
// to its height.
vec2 ui_end() {
  Rect* root = ui_parent_stack.back();
  ui_parent_stack.pop_back();
  const f32 spacing = 2 * (root->margin + root->padding);
  root->size = ui_content_size(root) + vec2{spacing, spacing};
  root->max_size = root->size;
  return root->size;
}

void ui_new_frame() {
  // Advanced before any declaration, so that nodes stamped from here on differ from those last
  // seen in the previous frame.
  ui_frame_number++;
  ui_frame_text_reset(false);
  // The surfaces must be copied and searched before the lists below are cleared. Tooltips are left
  // out, so they can't become the input owner.
  ui_surfaces.clear();
  ui_surfaces.insert(ui_surfaces.end(), ui_roots.begin(), ui_roots.end());
  ui_surfaces.insert(ui_surfaces.end(), ui_windows.begin(), ui_windows.end());
  ui_input_owner = ui_top_surface_at(ui_surfaces, ui_port_mouse());
  ui_roots.clear();
  ui_windows.clear();
  ui_tooltips.clear();
  ui_parent_stack.clear();
  ui_text_input_wanted = false;
  ui_text_input_area.valid = false;
  ui_mouse_over_ui = ui_input_owner != nullptr;
}

void ui_end_frame() {
  // Growing comes before aligning, because a centred or right or bottom anchored root is placed by
  // its final size; children are then laid out from the root's position.
  ui_grow_roots();
  const vec2 viewport = ui_viewport_size();
  for (Rect* root : ui_roots) {
    if (root->self_align != UIAnchor::NONE) ui_resolve_self_align(root, {0, 0}, viewport);
    ui_layout(root);
  }
  for (Rect* window : ui_windows) {
    ui_grow_containers(window);
    ui_layout(window);
  }
  ui_place_tooltips();

  // Removing the current entry while iterating is allowed; the key views the node's own copy,
  // so the entry goes before the node.
  for (auto& entry : ui_rects) {
    Rect* node = entry.value;
    // Missing a single frame is enough to lose a node, and with it its scroll offset, input text
    // and undo history; declaring the key again starts from defaults.
    if (node->last_frame >= ui_frame_number) {
      node->last_frame_pos = node->pos;
      node->last_frame_size = node->size;
      node->last_frame_max_size = node->max_size;
      continue;
    }
    const std::string_view key = entry.key;
    ui_rects.remove(key);
    if (ui_focused_text_input == node) ui_focused_text_input = nullptr;
    if (ui_input_owner == node) ui_input_owner = nullptr;
    // A surface may still be asked after the frame (a button event's owner is found on demand).
    std::erase(ui_surfaces, node);
    ui_free_rect(node);
    delete node;
  }
}

void ui_free_rect(Rect* node) {
  // Swapping with an empty temporary gives the memory back at once, where clear() would keep the
  // capacity. The table's key views this string, so the entry can't be looked up by key
  // afterwards.
  std::string().swap(node->key);
  decltype(node->input_text)().swap(node->input_text);
  node->textedit_state.state.reset();
  std::vector<Sprite>().swap(node->icons);
  std::vector<vec2>().swap(node->itempos);
  std::vector<vec2>().swap(node->itemsize);
  std::vector<std::string>().swap(node->column_names);
  std::vector<f32>().swap(node->column_sizes);
  std::vector<f32>().swap(node->column_min_sizes);
  std::vector<UITableAlignment>().swap(node->column_alignments);
  std::vector<f32>().swap(node->row_sizes);
}

void ui_reset() {
  for (auto& entry : ui_rects) {
    Rect* node = entry.value;
    ui_free_rect(node);
    delete node;
  }
  ui_rects.reset();
  ui_forget_text_measures();
  // Frees the chunks as well, so every text handed out by ui_frame_text is invalid from here on.
  ui_frame_text_reset(true);
  for (std::vector<Rect*>* list : {&ui_roots, &ui_windows, &ui_tooltips, &ui_surfaces, &ui_parent_stack}) {
    std::vector<Rect*>().swap(*list);
  }
  ui_input_owner = nullptr;
  ui_mouse_over_ui = false;
  ui_focused_text_input = nullptr;
  ui_text_input_wanted = false;
  ui_text_input_area = {};
  // These values repeat the initialisers at the top and must change with them. ui_frame_number is
  // not reset; it keeps counting.
  ui_style_anchor = UIAnchor::NONE;
  ui_style_layout = UILayout::NONE;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::NONE;
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_style_colours = {};
  ui_style_font = 12.0f;
  ui_style_margin = ui_style_nine_patch_inset = ui_style_padding = 0;
}

f32 ui_effective_scale() { return renderer_effective_ui_scale(); }

vec2 ui_viewport_size() {
  return {static_cast<f32>(render_frame_state.width), static_cast<f32>(render_frame_state.height)};
}
