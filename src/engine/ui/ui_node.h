#pragma once
// The client's immediate-mode UI toolkit: the node record, its enumerations, the toolkit's
// process-wide lists and style state, names and keys, get-or-create, attaching to the open
// parent, root surfaces and the frame cycle.
//
// Panels declare their widgets anew every frame; each declaration finds the persistent node of
// its key (or creates it), refreshes it and hangs it under the open parent. `ui_end_frame` sizes
// and places the tree and frees every node not declared this frame; `render_ui` (ui_draw.h)
// turns it into render commands. Input is tested against last frame's rectangles (ui_input.h).
// State: main thread only, inside the client frame; nothing is locked.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/hash_table.h"
#include "engine/math.h"
#include "engine/plot/plot.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/stb_textedit/textedit.h"
#include "generated/records.h"

// The kind of a node; fixed at creation.
enum class UI_TYPE : u8 {
  ROOT = 0,
  LABEL = 1,
  ICON = 2,
  TEXTINPUT = 3,
  BUTTON = 4,
  DROPDOWN = 5,
  TOGGLE = 6,
  SLIDER = 7,
  LABELEDINPUT = 8,  // reserved: no widget creates it
  WINDOW = 9,
  CONTAINER = 10,  // containers and tooltips
  SCROLLBOX = 11,  // reserved
  LIST = 12,       // reserved
  TABLE = 13,
  GRAPH = 14,
  BLOCK = 15,  // reserved
};
const char* ui_type_name(UI_TYPE type);

// Where a node places itself in its parent (a root: in the viewport).
enum class UIAnchor : u8 { NONE = 0, TOP_LEFT = 1, TOP_CENTER = 2, TOP_RIGHT = 3, BOTTOM_RIGHT = 4, BOTTOM_LEFT = 5, CENTER = 6 };
// How a node stacks its children.
enum class UILayout : u8 { NONE = 0, LTR = 1, RTL = 2, TTB = 3, BTT = 4 };
// Per axis: whether a node grows into its parent's free space.
enum class UISizing : u8 { NONE = 0, FIT = 1, GROW = 2 };
enum class UIWindowSizing : u8 { CONTENT = 0, STABLE = 1 };
// Centring across the parent's layout axis.
enum class UIOffAxisLayout : u8 { NONE = 0, MIDDLE = 1 };
enum ContainerFlags : u8 { CONTAINER_NONE = 0, SCROLL = 1, PANEL = 2, FIXED_HEIGHT = 4 };
enum class UITextAlignment : u8 { LEFT = 0, CENTER = 1, RIGHT = 2 };
// A table cell's place within its column.
enum class UITableAlignment : u8 { LEFT = 0, CENTER = 1, RIGHT = 2 };

// State colours, linear RGBA; a colour with alpha 0 paints nothing.
struct UIColourScheme {
  vec4 normal{0, 0, 0, 0};
  vec4 hover{1.0f, 0.647f, 0.0f, 0.2f};
  vec4 active{0, 0, 0, 0};
  vec4 background{0, 0, 0, 0};
};

// The frame skins (texture sheet, cell).
inline constexpr sheet_cell_id UI_SKIN_PANEL_BORDER{{"panel-border-000"}, {"0"}};
inline constexpr sheet_cell_id UI_SKIN_WINDOW{{"panel-transparent-center-000"}, {"0"}};
inline constexpr sheet_cell_id UI_SKIN_PANEL{{"panel-000"}, {"0"}};

// A text input's lines as drawn: code points [a, b) without the line break, their bytes in the
// layout's text, their width.
struct UI_Text_Input_Line {
  s32 a = 0, b = 0;
  u32 byte_a = 0, byte_b = 0;
  f32 width = 0;
};
// What a text input's widget and drawing measure, kept while the text (its version), the caret
// and the measuring stay the same. `text` is the UTF-8 of the code points without the terminating
// line break, bullets for a masked input (never its characters).
struct UI_Text_Input_Layout {
  u32 text_version = 0;
  s32 cursor = -1;
  u64 measure_generation = 0;
  f32 scale = 0;
  bool valid = false;
  UI_Secure_Bytes text;
  std::vector<UI_Text_Input_Line> lines;
  f32 widest = 0, line_height = 0;
  // The caret's line, the index its line starts at and the width before it on that line.
  s32 caret_line = 0, caret_line_start = 0;
  f32 caret_prefix = 0;
};

// A node. Positions are pixels of the UI canvas (origin top left, y down); sizes include the
// node's margin, frame edge and padding. A node is allocated on its own and never moves, so
// references between live nodes stay valid.
// Holds a node's text-editing state once it has one; a copy of the node copies the state.
struct UI_Textedit_Slot {
  std::unique_ptr<STB_TexteditState> state;

  UI_Textedit_Slot() = default;
  UI_Textedit_Slot(const UI_Textedit_Slot& other) { *this = other; }
  UI_Textedit_Slot& operator=(const UI_Textedit_Slot& other) {
    if (this != &other) state = other.state ? std::make_unique<STB_TexteditState>(*other.state) : nullptr;
    return *this;
  }
  UI_Textedit_Slot(UI_Textedit_Slot&&) = default;
  UI_Textedit_Slot& operator=(UI_Textedit_Slot&&) = default;
};

struct Rect {
  UI_TYPE type = UI_TYPE::ROOT;
  std::string key;  // owned; the identity (see ui_decompose_and_generate_id)
  UIAnchor self_align = UIAnchor::NONE;
  UILayout layout = UILayout::NONE;
  vec2 self_align_offset{0, 0};
  UISizing sizing_x = UISizing::NONE, sizing_y = UISizing::NONE;
  UIWindowSizing window_sizing = UIWindowSizing::CONTENT;
  UIOffAxisLayout offaxis_layout = UIOffAxisLayout::NONE;
  UIColourScheme colours;
  vec2 pos{0, 0};
  vec2 size{0, 0};
  vec2 min_size{0, 0};  // content-derived; a scrolling container's y is its full content height
  vec2 max_size{0, 0};  // recorded after sizing; a scrolling container's y is its visible height
  vec2 cursor{0, 0};    // where the next child goes, relative to pos
  // pos, size and max_size at the end of the last frame the node was declared; input uses these.
  vec2 last_frame_pos{0, 0}, last_frame_size{0, 0}, last_frame_max_size{0, 0};
  f32 margin = 0;
  f32 nine_patch_inset = 0;      // texels of the skin, never scaled
  f32 nine_patch_edge_size = 0;  // drawn pixels of the frame border
  f32 padding = 0;
  Rect* first = nullptr;
  Rect* next = nullptr;
  Rect* parent = nullptr;
  // The tail of the child list, so that appending does not walk the list; kept with `first`.
  Rect* last_child = nullptr;
  s64 child_count = 0;  // the children linked this frame, kept with `first`
  // The frame in which the node was last attached under `parent`.
  u64 attached_frame = 0;
  bool dragging = false, resizing = false;
  bool active = false;          // pressed or focused this frame
  bool hot = false;             // under the mouse this frame
  bool press_captured = false;  // a press that began on the node is still held
  u8 flags = CONTAINER_NONE;    // ContainerFlags
  f32 offset_y = 0;             // scroll offset: 0 at the top, negative scrolled down
  f32 scroll_max_y = 0;
  bool interacted = false;  // the node or a child was hovered or used this frame
  u64 last_frame = 0;       // frame of the last declaration
  f32 font = 0;             // points
  vec4 colour{1, 1, 1, 1};
  std::string_view text;  // in the frame's text storage: valid until the next frame starts
  UITextAlignment text_alignment = UITextAlignment::LEFT;
  bool text_wrap = false;
  bool text_has_slot = false;
  // A label's or button's text extent as it was last measured, and for what: its font, the
  // effective scale, the wrapping width (−1: not wrapped) and the measurer's generation. A node
  // declared again under a name that fixes its text (no "###") reuses it instead of measuring
  // again. Kept beside the text: declaring reads both.
  vec2 measured_extent{0, 0};
  f32 measured_font = 0, measured_scale = 0, measured_wrap_width = 0;
  u64 measured_generation = 0;  // 0: nothing measured
  vec2 stable_content_size{0, 0};
  Sprite sprite{};
  bool with_icon = false;
  sheet_cell_id window_frame{}, panel_frame{}, normal_frame{}, hot_frame{}, active_frame{};
  bool draw_frame = true;
  bool selected = false;
  bool showing = false;
  UI_Code_Points input_text;  // code points; a trailing U+000A ends the text
  // Caret, selection and undo history of a text input, made zeroed on first use
  // (ui_textedit_state): with its history it is some 5 KB, which no other node should carry.
  UI_Textedit_Slot textedit_state;
  u32 input_text_version = 0;          // changes with every change of input_text
  UI_Text_Input_Layout text_input_layout;
  f32 cursor_time = 0;
  bool multiline = false, mask = false;
  f32 text_scroll_x = 0;
  vec2 offset{0, 0};  // slider state
  bool first_time = true;  // a window not placed yet
  std::vector<std::string_view> items;  // reserved; not owned
  std::vector<Sprite> icons;            // reserved
  std::vector<vec2> itempos, itemsize;  // reserved
  s32 hot_index = 0;
  s32 selected_index = 0;
  f32 line_spacing = 0;  // reserved
  std::vector<std::string> column_names;
  std::vector<f32> column_sizes, column_min_sizes;
  std::vector<UITableAlignment> column_alignments;
  std::vector<f32> row_sizes;  // entry 0: the header row
  f32 table_cell_padding_x = 0, table_cell_padding_y = 0;
  s32 table_highlighted_column = -1;
  bool table_widget_cell_open = false;
  s64 table_widget_cell_child_count = 0;
  s32 rows = 0, current_row = -1, columns = 0, current_column = -1;
  // Last: it is large and only graphs read it, so the fields every frame reads stay together.
  Plot graph_spec{};  // the plot a graph node draws

};

// The node's text-editing state, made zeroed on its first use.
inline STB_TexteditState& ui_textedit_state(Rect* node) {
  if (!node->textedit_state.state) node->textedit_state.state = std::make_unique<STB_TexteditState>();
  return *node->textedit_state.state;
}
// Read only: a node that never edited has the zeroed state.
inline const STB_TexteditState& ui_textedit_state(const Rect* node) {
  static const STB_TexteditState none{};
  return node->textedit_state.state ? *node->textedit_state.state : none;
}

// Hashes a key or text eight bytes at a time: keys carry their parents' keys, so they are long.
struct UI_Text_Hash {
  u64 operator()(std::string_view text) const;
};

// --- the toolkit's process-wide state ---
extern Hash_Table<std::string_view, Rect*, UI_Text_Hash> ui_rects;  // every live node by key; owns the nodes
extern std::vector<Rect*> ui_roots;     // declared this frame, in order
extern std::vector<Rect*> ui_windows;   // declared this frame, in order
extern std::vector<Rect*> ui_tooltips;  // declared this frame, in order
extern std::vector<Rect*> ui_surfaces;  // at frame start: last frame's roots, then its windows
extern std::vector<Rect*> ui_parent_stack;  // open nodes; the last is the current parent
extern Rect* ui_input_owner;  // the surface under the mouse at frame start, or null
extern bool ui_mouse_over_ui;  // the mouse is over the UI this frame (the world view reads it)
// The frame number of the UI: one per client frame, advanced by ui_new_frame.
extern u64 ui_frame_number;

// The text input with keyboard focus (null for none); dropped when its node is freed.
extern Rect* ui_focused_text_input;
// Set by a focused text input each frame; cleared at frame start.
extern bool ui_text_input_wanted;
struct UI_Text_Input_Area {
  bool valid = false;
  vec2 pos{0, 0}, size{0, 0};
  f32 cursor = 0;
};
extern UI_Text_Input_Area ui_text_input_area;

// --- the style state: panels set it before their widgets and restore it after; widgets copy it
// into nodes (lengths times the effective scale) as each widget states ---
extern UIAnchor ui_style_anchor;
extern UILayout ui_style_layout;
extern UISizing ui_style_sizing_x, ui_style_sizing_y;
extern UIOffAxisLayout ui_style_offaxis_layout;
extern UIColourScheme ui_style_colours;
extern f32 ui_style_font;  // points; 12 at start
extern f32 ui_style_margin;
extern f32 ui_style_nine_patch_inset;
extern f32 ui_style_padding;

// The whole style state at once, for a surface that sets a style of its own and puts the
// caller's back afterwards.
struct UI_Style {
  UIAnchor anchor;
  UILayout layout;
  UISizing sizing_x, sizing_y;
  UIOffAxisLayout offaxis_layout;
  UIColourScheme colours;
  f32 font, margin, nine_patch_inset, padding;
};
UI_Style ui_style();
void ui_set_style(const UI_Style& style);

// --- the frame's texts ---
// The concatenation of the parts in the UI frame's text storage, valid until the next
// ui_new_frame, which empties it and keeps its memory: declaring a frame's labels and keys
// allocates nothing once the storage has grown to hold them.
std::string_view ui_frame_text(std::string_view a, std::string_view b = {}, std::string_view c = {});
// Empties the storage (ui_new_frame) and, with `release`, frees it (ui_reset). Texts marked
// secret are zeroed first.
void ui_frame_text_reset(bool release);
// `size` bytes (> 0) of the storage, to be filled by the caller.
char* ui_frame_text_alloc(size_t size);
// The text (in the storage) is zeroed when the storage is next emptied: a password handed out.
void ui_frame_text_mark_secret(std::string_view text);

// --- names, nodes and the tree ---
struct UI_Name_Parts {
  std::string_view label;  // what the widget shows
  std::string_view key;    // its identity
  bool label_in_key = false;  // no "###": the key fixes the label
};
// "label###id": shows the label, id the text up to the next "###"; "label##suffix": shows the
// label, the whole name is the id; otherwise the name is both. With a parent the key is
// id + "-" + the parent's key. Both in the frame's text storage.
UI_Name_Parts ui_decompose_and_generate_id(const Rect* parent, std::string_view name);

struct UI_Node_Lookup {
  Rect* node = nullptr;
  bool created = false;
  std::string_view label;
  bool label_in_key = false;  // the name has no "###": every declaration of this key shows this label
};
// The node of the name's key under the current parent, created from the defaults and the style
// state the first time. A key declared again with another kind fails its assertion.
UI_Node_Lookup ui_get_or_create(std::string_view name, UI_TYPE kind);
// Links the node as the last child of the current parent (nothing with no parent open); a node
// attached twice under one parent in one frame fails its assertion.
void ui_append_to_parent(Rect* node);
// Empties the node's child list and unlinks it (surfaces on every declaration).
void ui_clear_links(Rect* node);
// True when any direct child has `interacted`.
bool ui_any_child_interacted(const Rect* node);

// A root surface: anchored in the viewport by ui_style_anchor (set at creation), with `position`
// added; with no anchor it stays at (0, 0).
void ui_begin(std::string_view name, vec2 position);
// Closes the root opened last; returns its size.
vec2 ui_end();

// The frame cycle: the shell calls ui_new_frame before any widget and ui_end_frame after the
// last, then draws roots, windows and tooltips (ui_draw.h) in the same frame.
void ui_new_frame();
void ui_end_frame();
// Releases what the node owns (its key and arrays); the caller frees the node.
void ui_free_rect(Rect* node);
// Frees every node, empties the lists and restores the style state's initial values (shutdown
// and tests).
void ui_reset();

// --- the frame's environment, from the renderer's frame state ---
// Display scale × UI scale, each 1 when not positive.
f32 ui_effective_scale();
// The UI canvas in pixels.
vec2 ui_viewport_size();
