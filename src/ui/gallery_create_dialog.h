#pragma once
// The dialog that asks for a new gallery's name and its folder of source photos.
#include <QDialog>
#include <optional>

#include "core/json_io.h"

class QLineEdit;
class QPushButton;

namespace ui {

// The lifetime in days of every gallery.
inline constexpr int DEFAULT_GALLERY_DAYS = 9;

class GalleryCreateDialog : public QDialog {
    Q_OBJECT
public:
    explicit GalleryCreateDialog(QWidget *parent = nullptr);
    // {"name", "source_folder", "days"} once accepted through "Создать"; nothing otherwise.
    const std::optional<core::Json> &get_data() const { return _data; }

private:
    friend class GalleryCreateDialogTestAccess;
    void _build_ui();
    void _on_browse_clicked();
    void _on_create_clicked();

    QLineEdit *edit_name = nullptr;
    QLineEdit *edit_folder = nullptr;
    QPushButton *btn_browse = nullptr;
    QPushButton *btn_create = nullptr;
    QPushButton *btn_cancel = nullptr;
    std::optional<core::Json> _data;
};

} // namespace ui
