// SkinControls: the window's controls drawn from the program's pictures: a picture, a text label and a two-picture button.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "GObjectRef.h"

// Registers the program's pictures (GResource) once per process; every lookup below needs it.
void RegisterRuvoResources();

// The picture with this number from the program's resources at a scale (1, or 2 for screens of
// scale 2 and more; a picture not rendered at 2 comes at 1), or null when there is none.
ruvo::GObjectRef<GdkTexture> LoadPicture(unsigned id, int scale = 1);

// The scale of the pictures a widget draws: 2 on a screen of scale 2 or more, else 1.
int PictureScaleOf(GtkWidget* widget);

// What assistive technology says of a control: its name and, when not null, a longer description.
void DescribeControl(GtkWidget* widget, const char* name, const char* description);

// Each control owns one GTK widget (a reference of its own, beside its container's); the control
// object lives as long as the window, and cannot be copied: its widget's signals call back into
// it. A control loads its pictures at its widget's scale and loads them again when that changes
// (the window moved to a screen of another scale), so pictures stay as sharp as the text.
// Everything runs on the loop thread.

// A picture stretched over the control's whole area (aspect not kept). It takes no pointer input.
// Assistive technology sees an image.
class CMyStatic {
public:
    CMyStatic();
    ~CMyStatic();
    CMyStatic(const CMyStatic&) = delete;
    CMyStatic& operator=(const CMyStatic&) = delete;

    GtkWidget* Widget() const { return m_widget.Get(); }
    // Makes the picture with this number the control's; a number without a picture keeps the
    // current one. False then.
    bool LoadPng(unsigned id);
    // The number of the picture shown, 0 before the first.
    unsigned PictureId() const { return m_id; }
    // The scale of the picture shown (1 or 2).
    int PictureScale() const { return m_scale; }

private:
    void OnScaleChanged();

    ruvo::GObjectRef<GtkWidget> m_widget;
    unsigned m_id = 0;
    int m_scale = 1;
};

// A transparent text label, left- and top-aligned, black, over the window's picture. A label at
// most two lines high draws one line, ending in an ellipsis when the text is too long; a taller
// one wraps. The line height is measured once, from "哈" in the label's font. Assistive
// technology sees a label named by its text, renamed as the text changes.
class CMyTextStatic {
public:
    CMyTextStatic();
    ~CMyTextStatic();
    CMyTextStatic(const CMyTextStatic&) = delete;
    CMyTextStatic& operator=(const CMyTextStatic&) = delete;

    GtkWidget* Widget() const { return m_widget.Get(); }
    // The face and the pixel height of a line, then the font is made from them. The face is
    // Pango's: a face that is not installed falls back to one that has the glyphs (the CJK font).
    void SetFace(const std::string& face, int height);
    void CreateLabelFont();
    // A text different from the last one set is kept and redrawn; the same text again does nothing.
    void SetText(const std::u16string& text);
    const std::u16string& Text() const { return m_text; }
    // 0 until the label has drawn once.
    int LineHeight() const { return m_lineHeight; }
    // How often the label asked to be redrawn (for tests).
    int RedrawRequests() const { return m_redraws; }
    // What the last draw did: lines drawn, and whether the text ended in an ellipsis.
    int LinesDrawn() const { return m_linesDrawn; }
    bool Ellipsized() const { return m_ellipsized; }
    // The trailing percent (" 42%") the last draw kept whole after a shortened text, empty when
    // nothing was kept apart, and where its right edge was drawn (for tests).
    const std::string& KeptTail() const { return m_keptTail; }
    int KeptTailRight() const { return m_keptTailRight; }

private:
    struct FontFree {
        void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
    };

    static void Draw(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer self);
    ruvo::GObjectRef<PangoLayout> NewLayout(const char* text) const;

    ruvo::GObjectRef<GtkWidget> m_widget;
    std::string m_face = "Sans";
    int m_height = 21;
    std::unique_ptr<PangoFontDescription, FontFree> m_font;
    std::u16string m_text;
    int m_lineHeight = 0;
    int m_redraws = 0;
    int m_linesDrawn = 0;
    bool m_ellipsized = false;
    std::string m_keptTail;
    int m_keptTailRight = 0;
};

// The button's reports to its parent: pointer left, hover started, left button down, left button up.
inline constexpr int kButtonLeave = 0;
inline constexpr int kButtonHover = 1;
inline constexpr int kButtonDown = 2;
inline constexpr int kButtonUp = 3;

// A push button drawn from a normal and a hover picture, with the "pointer" cursor. A press and
// release on it runs its command; hover (once, however long the pointer rests), leave (which
// also clears a press), press and release are reported to the parent.
//
// It takes the keyboard focus (Tab, Shift+Tab): Return, Enter and Space run its command, and
// while the keyboard moves the focus (GTK's focus-visible) the focused button carries a rounded
// two-tone outline in the skin's colours inside its edge. Assistive technology sees a push
// button, named with DescribeControl.
class CXPButton {
public:
    using Command = std::function<void()>;
    using Report = std::function<void(int code)>;

    explicit CXPButton(Command command, Report report = nullptr);
    ~CXPButton();
    CXPButton(const CXPButton&) = delete;
    CXPButton& operator=(const CXPButton&) = delete;

    GtkWidget* Widget() const { return m_widget.Get(); }
    // Both pictures by number; a missing hover picture leaves the normal one shown while hovered.
    void LoadImages(unsigned normalId, unsigned hoverId);
    bool Hovered() const { return m_hovered; }
    bool Pressed() const { return m_pressed; }
    // The number of the picture drawn now (0: none) and the scale it was loaded at (1 or 2).
    unsigned ShownId() const;
    int PictureScale() const { return m_scale; }
    // Whether the focus outline is drawn now (the button has the focus and the window shows it).
    bool FocusMarkShown() const;

    // The pointer's moves, as the widget's controllers report them (public for tests).
    void OnEnter();
    void OnLeave();
    void OnPress();
    void OnRelease(bool inside);
    // The keyboard's press (Return, Enter, Space on the focused button, or gtk_widget_activate).
    void OnActivate();

private:
    void Show();
    void Notify(int code);
    void OnScaleChanged();

    ruvo::GObjectRef<GtkWidget> m_widget;
    Command m_command;
    Report m_report;
    ruvo::GObjectRef<GdkTexture> m_normal;
    ruvo::GObjectRef<GdkTexture> m_hover;
    unsigned m_normalId = 0;
    unsigned m_hoverId = 0;
    int m_scale = 1;
    bool m_hovered = false;
    bool m_pressed = false;
};
