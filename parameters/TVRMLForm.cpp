/*
 * Fills the dialog's fields from the shared layout and carries out its button actions and close
 * check. A view finds fields by control name, copies the user's input into them, calls click(),
 * and passes the modal result it gets to close_query(). The handlers read and write these fields,
 * not the view's widgets, so input must be copied in before a click and changes shown after it.
 * Pickers and messages go through the owner_ interface.
 */
#include "parameters/TVRMLForm.h"

#include <cassert>

#include "parameters/FloatText.h"

namespace {

// The name must be a row of the layout; the constructor passes fixed names, so renaming a row
// means changing them too.
std::string text_of(std::string_view name) {
    const ControlLayout* c = vrml_form_layout().find(name);
    assert(c != nullptr);
    return std::string(c->text);
}

TButton button_of(std::string_view name) {
    const ControlLayout* c = vrml_form_layout().find(name);
    assert(c != nullptr && c->kind == ControlKind::Button);
    // The layout's number is cast directly, so its values must match the ModalResult enumerators.
    return TButton{std::string(c->text), static_cast<ModalResult>(c->modal_result), c->default_button};
}

} // namespace

TVRMLForm::TVRMLForm(UserInterface& owner) : owner_(owner) {
    OKButton = button_of("OKButton");
    CancelButton = button_of("CancelButton");
    SetBackgroundButton = button_of("SetBackgroundButton");
    Button1 = button_of("Button1");
    VRMLGroupBox.Caption = text_of("VRMLGroupBox");
    GroupBox1.Caption = text_of("GroupBox1");
    GroupBox2.Caption = text_of("GroupBox2");
    GroupBox3.Caption = text_of("GroupBox3");
    GroupBox4.Caption = text_of("GroupBox4");
    VRMLTextureLabel.Caption = text_of("VRMLTextureLabel");
    Tolerance.Caption = text_of("Tolerance");
    Polygons.Caption = text_of("Polygons");
    Label8.Caption = text_of("Label8");
    Label9.Caption = text_of("Label9");
    Label5.Caption = text_of("Label5");
    // Set apart from the row's read_only flag, which views may read instead, so the two must be
    // changed together.
    OutputFileEdit.ReadOnly = true;
    BackgroundShape.Shape = ShapeKind::RoundRect;

    SaveDialog.DefaultExt = "tin";
    SaveDialog.Filter = "TIN (*.tin)|*.tin|Object (*.obj)|*.obj|VRML (*.wrl)|*.wrl";
    // Selects the TIN pair, whose extension equals DefaultExt, so a bare name gets ".tin" unless
    // another filter is chosen.
    SaveDialog.FilterIndex = 1;
    SaveDialog.Options = TSaveDialog::ofOverwritePrompt | TSaveDialog::ofHideReadOnly |
                         TSaveDialog::ofPathMustExist | TSaveDialog::ofEnableSizing;
    ColorDialog.Ctl3D = true;
}

void TVRMLForm::SetBackgroundButtonClick(void* /*Sender*/) {
    // Copied on each click so that the picker starts from the present swatch and not from its last
    // result.
    ColorDialog.Color = BackgroundShape.BrushColor;
    if (ColorDialog.Execute(owner_)) BackgroundShape.BrushColor = ColorDialog.Color;
}

void TVRMLForm::Button1Click(void* /*Sender*/) {
    // Cancelling leaves the earlier output file in the field.
    if (SaveDialog.Execute(owner_)) OutputFileEdit.Text = SaveDialog.FileName;
}

void TVRMLForm::FormCloseQuery(void* /*Sender*/, bool& CanClose) {
    CanClose = true;
    // The same conversion as the export's, so that a scale that passes here
    // cannot fail there.
    if (!scale_from_text(VertScalingEdit.Text) || !scale_from_text(HorzScalingEdit.Text)) {
        owner_.show_message(kBadScaleMessage);
        CanClose = false;
        // Returns here so that one attempt shows one message, even if the output file is missing
        // too.
        return;
    }
    if (OutputFileEdit.Text.empty()) {
        owner_.show_message(kNoOutputFileMessage);
        CanClose = false;
    }
}

// Each edit row of the layout needs a branch here, because views look up every such row and may
// use the result without a null check. The same goes for spin_edit() and shape() with their kinds.
TEdit* TVRMLForm::edit(std::string_view name) {
    if (name == "VRMLOverlayFileEdit") return &VRMLOverlayFileEdit;
    if (name == "HorzScalingEdit") return &HorzScalingEdit;
    if (name == "VertScalingEdit") return &VertScalingEdit;
    if (name == "OutputFileEdit") return &OutputFileEdit;
    return nullptr;
}

TCSpinEdit* TVRMLForm::spin_edit(std::string_view name) {
    if (name == "PolygonsSpinEdit") return &PolygonsSpinEdit;
    if (name == "ToleranceSpinEdit") return &ToleranceSpinEdit;
    return nullptr;
}

TShape* TVRMLForm::shape(std::string_view name) { return name == "BackgroundShape" ? &BackgroundShape : nullptr; }

TButton* TVRMLForm::button(std::string_view name) {
    if (name == "OKButton") return &OKButton;
    if (name == "CancelButton") return &CancelButton;
    if (name == "SetBackgroundButton") return &SetBackgroundButton;
    if (name == "Button1") return &Button1;
    return nullptr;
}

// The handler runs to its end, pickers included, before the result is read. OKButton and
// CancelButton have no handler and just return theirs; an unknown name does nothing and gives
// NoResult.
ModalResult TVRMLForm::click(std::string_view name) {
    if (name == "SetBackgroundButton") SetBackgroundButtonClick(this);
    if (name == "Button1") Button1Click(this);
    const TButton* b = button(name);
    return b != nullptr ? b->modal_result : ModalResult::NoResult;
}

bool TVRMLForm::close_query(ModalResult result) {
    // Cancel skips the check, so the user can leave with an invalid scale or no output file.
    if (result != ModalResult::OK) return true;
    bool can_close = true;
    FormCloseQuery(this, can_close);
    return can_close;
}
