// The parameter dialog "Polygon Optimization Parameters": its controls under
// the names the export run and the views know them by, and its three
// handlers. It is independent of any toolkit: a view (FltkUserInterface,
// ScriptedUserInterface) draws the controls from FormLayout, keeps them in
// step with the fields below and calls click() and close_query().
#pragma once

#include <string_view>

#include "core/UserInterface.h"
#include "parameters/Controls.h"
#include "parameters/FormLayout.h"
#include "parameters/TColorDialog.h"
#include "parameters/TSaveDialog.h"

inline constexpr const char* kBadScaleMessage = "Please enter valid numeric data for scaling parameters";
inline constexpr const char* kNoOutputFileMessage = "Please enter an output file";

class TVRMLForm {
public:
    // `owner` runs the choosers and message boxes and must outlive the form.
    explicit TVRMLForm(UserInterface& owner);
    TVRMLForm(const TVRMLForm&) = delete;
    TVRMLForm& operator=(const TVRMLForm&) = delete;

    TButton OKButton;
    TButton CancelButton;
    TGroupBox VRMLGroupBox;
    TLabel VRMLTextureLabel;
    TShape BackgroundShape;
    TEdit VRMLOverlayFileEdit;
    TButton SetBackgroundButton;
    TGroupBox GroupBox1;
    TGroupBox GroupBox2;
    TCSpinEdit PolygonsSpinEdit;
    TCSpinEdit ToleranceSpinEdit;
    TLabel Tolerance;
    TLabel Polygons;
    TLabel Label8;
    TLabel Label9;
    TEdit HorzScalingEdit;
    TEdit VertScalingEdit;
    TGroupBox GroupBox3;
    TEdit OutputFileEdit;
    TButton Button1;
    TSaveDialog SaveDialog;
    TColorDialog ColorDialog;
    TGroupBox GroupBox4;
    TLabel Label5;

    // Opens the colour picker on the swatch's colour; a confirmed colour
    // becomes the swatch's.
    void SetBackgroundButtonClick(void* Sender);
    // Opens the save dialog; a chosen name (full path) goes into the output
    // file field.
    void Button1Click(void* Sender);
    // The close check: both scales must be numbers (a 32-bit float), then an
    // output file must be chosen. Shows the first problem and clears
    // CanClose.
    void FormCloseQuery(void* Sender, bool& CanClose);

    // For the views.
    const FormLayout& layout() const { return vrml_form_layout(); }
    UserInterface& owner() { return owner_; }
    TEdit* edit(std::string_view name);
    TCSpinEdit* spin_edit(std::string_view name);
    TShape* shape(std::string_view name);
    TButton* button(std::string_view name);

    // A press of the button `name`: runs its click handler, if it has one,
    // and returns the modal result it asks for (None for most buttons).
    ModalResult click(std::string_view name);

    // Whether the form may close with `result`: the close check runs for OK
    // only; Cancel (also the window's close box) always closes.
    bool close_query(ModalResult result);

private:
    UserInterface& owner_;
};
