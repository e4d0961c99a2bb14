#pragma once

#include <QWidget>

#include <cstdint>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tessarine {

class NewContainerModel;

// The custom protection of a new container: the toggle, then, once the
// engine's settings are known, the pickers, iterations, header encryption,
// description, salt, key files and public certificate, and the red line of
// what the model refuses. Holds no state; refresh() re-reads the model.
class AdvancedProtectionSection final : public QWidget {
    Q_OBJECT

public:
    explicit AdvancedProtectionSection(NewContainerModel& model, QWidget* parent = nullptr);

    void refresh();
    // The controls in keyboard order, those hidden included.
    QList<QWidget*> focusOrder() const;

private:
    void fillAlgorithms();
    void fillModes();
    void fillHashes();

    NewContainerModel& model_;
    QCheckBox* useCustom_;
    QProgressBar* loading_;
    QWidget* settings_;
    QComboBox* algorithm_;
    QComboBox* mode_;
    QComboBox* hash_;
    QLineEdit* iterations_;
    QCheckBox* encryptHeader_;
    QLineEdit* description_;
    QLineEdit* salt_;
    QPushButton* generateSalt_;
    QPushButton* keyFiles_;
    QLabel* keyFilesNote_;
    QPushButton* certificate_;
    QPushButton* removeCertificate_;
    QLabel* certificateName_;
    QLabel* certificateNote_;
    QLabel* problem_;
    // What the pickers list, to fill them again only when it changes.
    std::vector<uint32_t> listedAlgorithms_;
    std::vector<uint32_t> listedHashes_;
    int64_t listedModesOf_ = -1;
};

}  // namespace tessarine
