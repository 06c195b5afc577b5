// SkinControls: pictures from the program's GResource at the screen's scale, the label drawn with Pango, the button's pointer and keyboard states.
#include "SkinControls.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "TextEncoding.h"

extern "C" void ruvo_resources_register_resource(void);

namespace {

constexpr char kPicturePath[] = "/org/ruvo/Ruvo/png/";
constexpr char kPicturePath2x[] = "/org/ruvo/Ruvo/png/2x/";

// A picture stretched over the widget; pictures and labels let the pointer through to the window.
GtkWidget* NewPictureWidget() {
    GtkWidget* picture = gtk_picture_new();
    gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_FILL);
    gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
    gtk_widget_set_can_target(picture, FALSE);
    return picture;
}

bool HasResource(const std::string& path) {
    // Asking first keeps a missing number from being a GTK critical.
    return g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr);
}

}  // namespace

void RegisterRuvoResources() {
    static std::once_flag once;
    std::call_once(once, [] { ruvo_resources_register_resource(); });
}

ruvo::GObjectRef<GdkTexture> LoadPicture(unsigned id, int scale) {
    RegisterRuvoResources();
    const std::string name = std::to_string(id) + ".png";
    std::string path = kPicturePath2x + name;
    if (scale < 2 || !HasResource(path)) path = kPicturePath + name;
    if (!HasResource(path)) return ruvo::GObjectRef<GdkTexture>();
    return ruvo::GObjectRef<GdkTexture>(gdk_texture_new_from_resource(path.c_str()));
}

int PictureScaleOf(GtkWidget* widget) { return gtk_widget_get_scale_factor(widget) >= 2 ? 2 : 1; }

void DescribeControl(GtkWidget* widget, const char* name, const char* description) {
    if (description)
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name,
                                       GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, description, -1);
    else
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

// --- CMyStatic ---------------------------------------------------------------------------------

CMyStatic::CMyStatic() : m_widget(NewPictureWidget()) {
    g_signal_connect_swapped(m_widget.Get(), "notify::scale-factor",
                             G_CALLBACK(+[](CMyStatic* self) { self->OnScaleChanged(); }), this);
}

CMyStatic::~CMyStatic() { g_signal_handlers_disconnect_by_data(m_widget.Get(), this); }

bool CMyStatic::LoadPng(unsigned id) {
    const int scale = PictureScaleOf(m_widget.Get());
    const ruvo::GObjectRef<GdkTexture> texture = LoadPicture(id, scale);
    if (!texture) return false;
    // The picture holds its own reference to the texture.
    gtk_picture_set_paintable(GTK_PICTURE(m_widget.Get()), GDK_PAINTABLE(texture.Get()));
    m_id = id;
    m_scale = scale;
    return true;
}

void CMyStatic::OnScaleChanged() {
    if (m_id != 0 && PictureScaleOf(m_widget.Get()) != m_scale) LoadPng(m_id);
}

// --- CMyTextStatic -----------------------------------------------------------------------------

CMyTextStatic::CMyTextStatic()
    : m_widget(GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_LABEL, nullptr))) {
    gtk_widget_set_can_target(m_widget.Get(), FALSE);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(m_widget.Get()), &CMyTextStatic::Draw, this, nullptr);
}

CMyTextStatic::~CMyTextStatic() {
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(m_widget.Get()), nullptr, nullptr, nullptr);
}

ruvo::GObjectRef<PangoLayout> CMyTextStatic::NewLayout(const char* text) const {
    ruvo::GObjectRef<PangoLayout> layout(gtk_widget_create_pango_layout(m_widget.Get(), text));
    if (m_font) pango_layout_set_font_description(layout.Get(), m_font.get());
    return layout;
}

void CMyTextStatic::SetFace(const std::string& face, int height) {
    m_face = face;
    m_height = height;
}

void CMyTextStatic::CreateLabelFont() {
    m_font.reset(pango_font_description_from_string(m_face.c_str()));
    pango_font_description_set_family(m_font.get(), m_face.c_str());
    // The height is a line's: the font's size is chosen so that one line of "哈" is that high
    // in whatever face the fonts realise it with.
    pango_font_description_set_absolute_size(m_font.get(), m_height * PANGO_SCALE);
    const ruvo::GObjectRef<PangoLayout> layout = NewLayout("哈");
    int width = 0;
    int lineHeight = 0;
    pango_layout_get_pixel_size(layout.Get(), &width, &lineHeight);
    if (lineHeight > 0 && lineHeight != m_height)
        pango_font_description_set_absolute_size(m_font.get(), static_cast<double>(m_height) * m_height / lineHeight *
                                                                   PANGO_SCALE);
    gtk_widget_queue_draw(m_widget.Get());
}

void CMyTextStatic::SetText(const std::u16string& text) {
    if (text == m_text) return;
    m_text = text;
    ++m_redraws;
    // Assistive technology reads the line by its name; a new name is announced as a change.
    DescribeControl(m_widget.Get(), TextToUtf8(text).c_str(), nullptr);
    gtk_widget_queue_draw(m_widget.Get());
}

namespace {

// The length of a trailing percent (" 42%", a progress), which a shortened line keeps whole;
// 0 when the text does not end in one.
size_t PercentTail(const std::string& text) {
    if (text.empty() || text.back() != '%') return 0;
    size_t digits = 0;
    while (digits < 3 && digits + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[text.size() - 2 - digits])))
        ++digits;
    const size_t length = digits + 2;
    if (digits == 0 || text.size() <= length || text[text.size() - length] != ' ') return 0;
    return length;
}

}  // namespace

void CMyTextStatic::Draw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer data) {
    auto* self = static_cast<CMyTextStatic*>(data);
    self->m_linesDrawn = 0;
    self->m_ellipsized = false;
    if (self->m_text.empty()) return;
    const std::string utf8 = TextToUtf8(self->m_text);
    const ruvo::GObjectRef<PangoLayout> layout = self->NewLayout(nullptr);
    if (self->m_lineHeight == 0) {
        // Measured once: a font made anew later keeps the line height of the first.
        pango_layout_set_text(layout.Get(), "哈", -1);
        int measuredWidth = 0;
        pango_layout_get_pixel_size(layout.Get(), &measuredWidth, &self->m_lineHeight);
    }
    pango_layout_set_text(layout.Get(), utf8.c_str(), -1);
    pango_layout_set_width(layout.Get(), width * PANGO_SCALE);
    pango_layout_set_alignment(layout.Get(), PANGO_ALIGN_LEFT);
    if (height > 2 * self->m_lineHeight) {
        pango_layout_set_wrap(layout.Get(), PANGO_WRAP_WORD_CHAR);
    } else {
        // One line: line breaks in the text are shown as such rather than starting a second line.
        pango_layout_set_single_paragraph_mode(layout.Get(), TRUE);
        pango_layout_set_ellipsize(layout.Get(), PANGO_ELLIPSIZE_END);
    }
    self->m_linesDrawn = pango_layout_get_line_count(layout.Get());
    self->m_ellipsized = pango_layout_is_ellipsized(layout.Get());
    self->m_keptTail.clear();
    cairo_set_source_rgb(cr, 0, 0, 0);
    const size_t tail = self->m_ellipsized && height <= 2 * self->m_lineHeight ? PercentTail(utf8) : 0;
    if (tail != 0) {
        // A progress line too long for the label: the percent stays whole at the end, and the
        // text before it is shortened in the middle, where a long title loses least.
        self->m_keptTail = utf8.substr(utf8.size() - tail);
        const ruvo::GObjectRef<PangoLayout> percent = self->NewLayout(self->m_keptTail.c_str());
        int percentWidth = 0;
        int percentHeight = 0;
        pango_layout_get_pixel_size(percent.Get(), &percentWidth, &percentHeight);
        const std::string head = utf8.substr(0, utf8.size() - tail);
        pango_layout_set_text(layout.Get(), head.c_str(), static_cast<int>(head.size()));
        pango_layout_set_width(layout.Get(), std::max(1, width - percentWidth) * PANGO_SCALE);
        pango_layout_set_ellipsize(layout.Get(), PANGO_ELLIPSIZE_MIDDLE);
        int headWidth = 0;
        int headHeight = 0;
        pango_layout_get_pixel_size(layout.Get(), &headWidth, &headHeight);
        cairo_move_to(cr, 0, 0);
        pango_cairo_show_layout(cr, layout.Get());
        cairo_move_to(cr, headWidth, 0);
        pango_cairo_show_layout(cr, percent.Get());
        self->m_keptTailRight = headWidth + percentWidth;
    } else {
        cairo_move_to(cr, 0, 0);
        pango_cairo_show_layout(cr, layout.Get());
    }
}

// --- CXPButton ---------------------------------------------------------------------------------

// The button's widget: draws its picture stretched over its area and, while the keyboard shows
// the focus, the focus outline; a push button to assistive technology; its "activate" signal
// (Return, Enter, Space) is the keyboard's press.
G_DECLARE_FINAL_TYPE(RuvoSkinButton, ruvo_skin_button, RUVO, SKIN_BUTTON, GtkWidget)

struct _RuvoSkinButton {
    GtkWidget parent_instance;
    // The picture drawn, a reference of the widget's own; null draws nothing.
    GdkPaintable* picture;
};

G_DEFINE_TYPE(RuvoSkinButton, ruvo_skin_button, GTK_TYPE_WIDGET)

namespace {

guint g_activateSignal = 0;

// The focus outline: a 1 px white line along a rounded rectangle 1 px inside the button's edge,
// and a 1 px line of the title strip's dark blue inside it, so that it shows on the dark strip
// and on the red panel alike.
constexpr float kFocusInset = 1.0f;
constexpr float kFocusRadius = 4.0f;
constexpr GdkRGBA kFocusOuter = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr GdkRGBA kFocusInner = {0x18 / 255.0f, 0x30 / 255.0f, 0x56 / 255.0f, 1.0f};

void AppendRing(GtkSnapshot* snapshot, float inset, float width, float height, float radius, const GdkRGBA& colour) {
    GskRoundedRect ring;
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(inset, inset, width - 2 * inset, height - 2 * inset);
    gsk_rounded_rect_init_from_rect(&ring, &bounds, radius);
    const float widths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const GdkRGBA colours[4] = {colour, colour, colour, colour};
    gtk_snapshot_append_border(snapshot, &ring, widths, colours);
}

}  // namespace

static void ruvo_skin_button_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
    RuvoSkinButton* self = RUVO_SKIN_BUTTON(widget);
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    if (self->picture) gdk_paintable_snapshot(self->picture, snapshot, width, height);
    if (gtk_widget_has_visible_focus(widget) && width > 6 && height > 6) {
        AppendRing(snapshot, kFocusInset, width, height, kFocusRadius, kFocusOuter);
        AppendRing(snapshot, kFocusInset + 1, width, height, kFocusRadius - 1, kFocusInner);
    }
}

static void ruvo_skin_button_state_flags_changed(GtkWidget* widget, GtkStateFlags previous) {
    // The outline comes and goes with the focus and with the window's focus-visible.
    const GtkStateFlags changed = static_cast<GtkStateFlags>(gtk_widget_get_state_flags(widget) ^ previous);
    if (changed & (GTK_STATE_FLAG_FOCUSED | GTK_STATE_FLAG_FOCUS_VISIBLE)) gtk_widget_queue_draw(widget);
    GTK_WIDGET_CLASS(ruvo_skin_button_parent_class)->state_flags_changed(widget, previous);
}

static void ruvo_skin_button_dispose(GObject* object) {
    g_clear_object(&RUVO_SKIN_BUTTON(object)->picture);
    G_OBJECT_CLASS(ruvo_skin_button_parent_class)->dispose(object);
}

static void ruvo_skin_button_class_init(RuvoSkinButtonClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = ruvo_skin_button_dispose;
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->snapshot = ruvo_skin_button_snapshot;
    widget->state_flags_changed = ruvo_skin_button_state_flags_changed;
    g_activateSignal = g_signal_new("activate", G_TYPE_FROM_CLASS(klass),
                                    static_cast<GSignalFlags>(G_SIGNAL_RUN_FIRST | G_SIGNAL_ACTION), 0, nullptr,
                                    nullptr, nullptr, G_TYPE_NONE, 0);
    gtk_widget_class_set_activate_signal(widget, g_activateSignal);
    for (const guint key : {GDK_KEY_Return, GDK_KEY_ISO_Enter, GDK_KEY_KP_Enter, GDK_KEY_space, GDK_KEY_KP_Space})
        gtk_widget_class_add_binding_signal(widget, key, GdkModifierType(0), "activate", nullptr);
    gtk_widget_class_set_accessible_role(widget, GTK_ACCESSIBLE_ROLE_BUTTON);
    gtk_widget_class_set_css_name(widget, "skinbutton");
}

static void ruvo_skin_button_init(RuvoSkinButton* self) {
    self->picture = nullptr;
    gtk_widget_set_focusable(GTK_WIDGET(self), TRUE);
}

namespace {

void SetSkinButtonPicture(GtkWidget* widget, GdkPaintable* picture) {
    RuvoSkinButton* self = RUVO_SKIN_BUTTON(widget);
    if (g_set_object(&self->picture, picture)) gtk_widget_queue_draw(widget);
}

}  // namespace

CXPButton::CXPButton(Command command, Report report)
    : m_widget(GTK_WIDGET(g_object_new(ruvo_skin_button_get_type(), nullptr))),
      m_command(std::move(command)),
      m_report(std::move(report)) {
    GtkWidget* widget = m_widget.Get();
    gtk_widget_set_cursor_from_name(widget, "pointer");
    g_signal_connect_swapped(widget, "activate", G_CALLBACK(+[](CXPButton* self) { self->OnActivate(); }), this);
    g_signal_connect_swapped(widget, "notify::scale-factor",
                             G_CALLBACK(+[](CXPButton* self) { self->OnScaleChanged(); }), this);

    GtkEventController* motion = gtk_event_controller_motion_new();
    g_signal_connect_swapped(motion, "enter", G_CALLBACK(+[](CXPButton* self) { self->OnEnter(); }), this);
    g_signal_connect_swapped(motion, "leave", G_CALLBACK(+[](CXPButton* self) { self->OnLeave(); }), this);
    gtk_widget_add_controller(widget, motion);

    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
    g_signal_connect(click, "pressed",
                     G_CALLBACK(+[](GtkGestureClick* gesture, int, double, double, CXPButton* self) {
                         // The press is the button's: the window does not start a move with it.
                         gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
                         self->OnPress();
                     }),
                     this);
    g_signal_connect(click, "released",
                     G_CALLBACK(+[](GtkGestureClick*, int, double x, double y, CXPButton* self) {
                         const bool inside = x >= 0 && y >= 0 && x < gtk_widget_get_width(self->Widget()) &&
                                             y < gtk_widget_get_height(self->Widget());
                         self->OnRelease(inside);
                     }),
                     this);
    // A press that ends elsewhere (the pointer left with the button held) runs nothing.
    g_signal_connect(click, "stopped", G_CALLBACK(+[](GtkGestureClick*, CXPButton* self) {
                         if (self->m_pressed) {
                             self->m_pressed = false;
                             self->Show();
                         }
                     }),
                     this);
    gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(click));
}

CXPButton::~CXPButton() {
    // The widget may outlive the control in its container: nothing of it calls back any more.
    GtkWidget* widget = m_widget.Get();
    g_signal_handlers_disconnect_by_data(widget, this);
    const ruvo::GObjectRef<GListModel> controllers(gtk_widget_observe_controllers(widget));
    for (guint i = 0, n = g_list_model_get_n_items(controllers.Get()); i < n; ++i) {
        const ruvo::GObjectRef<GObject> controller(static_cast<GObject*>(g_list_model_get_item(controllers.Get(), i)));
        g_signal_handlers_disconnect_by_data(controller.Get(), this);
    }
}

void CXPButton::LoadImages(unsigned normalId, unsigned hoverId) {
    m_scale = PictureScaleOf(m_widget.Get());
    m_normal = LoadPicture(normalId, m_scale);
    m_hover = LoadPicture(hoverId, m_scale);
    m_normalId = m_normal ? normalId : 0;
    m_hoverId = m_hover ? hoverId : 0;
    Show();
}

void CXPButton::OnScaleChanged() {
    if (PictureScaleOf(m_widget.Get()) == m_scale) return;
    // Both pictures again at the new scale, as LoadImages left them (a missing one stays missing).
    const unsigned normalId = m_normalId;
    const unsigned hoverId = m_hoverId;
    if (normalId != 0 || hoverId != 0) LoadImages(normalId, hoverId);
}

bool CXPButton::FocusMarkShown() const { return gtk_widget_has_visible_focus(m_widget.Get()); }

unsigned CXPButton::ShownId() const { return m_hovered && m_hover ? m_hoverId : m_normalId; }

void CXPButton::Show() {
    GdkTexture* texture = m_hovered && m_hover ? m_hover.Get() : m_normal.Get();
    SetSkinButtonPicture(m_widget.Get(), texture ? GDK_PAINTABLE(texture) : nullptr);
}

void CXPButton::Notify(int code) {
    if (m_report) m_report(code);
}

void CXPButton::OnEnter() {
    if (m_hovered) return;
    m_hovered = true;
    Show();
    Notify(kButtonHover);
}

void CXPButton::OnLeave() {
    m_hovered = false;
    m_pressed = false;
    Show();
    Notify(kButtonLeave);
}

void CXPButton::OnPress() {
    m_pressed = true;
    Show();
    Notify(kButtonDown);
}

void CXPButton::OnRelease(bool inside) {
    const bool wasPressed = m_pressed;
    m_pressed = false;
    Show();
    Notify(kButtonUp);
    // A press and release on the button is a click; the command may end the window.
    if (wasPressed && inside && m_command) m_command();
}

void CXPButton::OnActivate() {
    // The command may end the window.
    if (m_command) m_command();
}
