#include "uSettings.h"

#include "window/forms/forms.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <limits>

namespace corvane {

TSettings* Settings = nullptr;

namespace {
constexpr QPoint kDesigned{230, 102};
} // namespace

TSettings::TSettings(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle(QStringLiteral("Settings"));
    setFixedSize(284, 128);
    PlaceOverMain(this, kDesigned);
    setFont(FormFont());

    const QFont bold = FormFont(11, true);
    const auto label = [&](const char* caption, int left, int top, int width) {
        auto* l = new QLabel(QString::fromLatin1(caption), this);
        l->setFont(bold);
        PaintBlack(l);
        // Sized to its text like the designed label; a wider substitute font grows it to the
        // left, so that it stays clear of the edit beside it.
        const int right = left + width;
        width = std::max(width, l->sizeHint().width());
        l->setGeometry(std::max(0, right - width), top, width, 13);
        return l;
    };
    const auto edit = [&](int top) {
        auto* e = new QLineEdit(this);
        e->setGeometry(72, top, 121, 21);
        // The texts have no length limit; the edit's own default would cut them.
        e->setMaxLength(std::numeric_limits<int>::max());
        return e;
    };
    Label1 = label("Server", 24, 8, 38);
    Edit1 = edit(4);
    Label2 = label("Port", 40, 32, 24);
    Edit2 = edit(28);
    Label3 = label("User Name", 4, 56, 63);
    Edit3 = edit(52);
    Label4 = label("Real Name", 4, 80, 63);
    Edit4 = edit(76);
    Label5 = label("Nick Name", 4, 104, 63);
    Edit5 = edit(100);
    // A screen reader names each edit by its label.
    for (const auto& [l, e] :
         {std::pair{Label1, Edit1}, std::pair{Label2, Edit2}, std::pair{Label3, Edit3},
          std::pair{Label4, Edit4}, std::pair{Label5, Edit5}}) {
        l->setBuddy(e);
        e->setAccessibleName(l->text());
    }

    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                              QStringLiteral("OK"), this);
    BitBtn1->setGeometry(204, 4, 75, 25);
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                              QStringLiteral("Cancel"), this);
    BitBtn2->setGeometry(204, 32, 75, 25);
    // Below the buttons, level with the last edit: the designed fields keep their places.
    NotifyBox = new QCheckBox(QStringLiteral("Notify"), this);
    NotifyBox->setGeometry(204, 102, 75, 17);

    CheckBox1 = new QCheckBox(QStringLiteral("Use TLS"), this);
    CheckBox1->setGeometry(204, 64, 75, 17);

    QWidget* order[] = {Edit1, Edit2, Edit3, Edit4, Edit5, BitBtn1, BitBtn2, CheckBox1, NotifyBox};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(BitBtn1, &QPushButton::clicked, this, [this] { Press(1, &TSettings::BitBtn1Click); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { Press(2, &TSettings::BitBtn2Click); });

    Guarded([this] { FormCreate(); });
}

int TSettings::ShowModal() {
    // The edits are filled once, at creation: what a Cancel left typed is shown again.
    PlaceOverMain(this, kDesigned);
    setResult(0);
    return exec();
}

void TSettings::reject() {
    Press(2, &TSettings::BitBtn2Click);
}

void TSettings::Press(int modalResult, void (TSettings::*handler)()) {
    setResult(modalResult);
    Guarded([&] { (this->*handler)(); });
    // A handler that refused the input took the result back: the dialog stays open.
    if (result() != 0)
        done(result());
}

void TSettings::FormCreate() {
    Edit1->setText(ToQ(Server));
    Edit2->setText(QString::number(Port));
    Edit3->setText(ToQ(UserName));
    Edit4->setText(ToQ(RealName));
    Edit5->setText(ToQ(NickName));
    NotifyBox->setChecked(Notify);
    CheckBox1->setChecked(Tls);
}

void TSettings::BitBtn1Click() {
    // A refusal leaves every value as it was, and the dialog open on the field to mend.
    const auto refuse = [this](const Exception& e, QLineEdit* edit) {
        setResult(0);
        ShowException(e);
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
    };
    // The number first: a text that is not a port changes nothing.
    std::uint16_t port = 0;
    try {
        port = PortFromText(FromQ(Edit2->text()), "Port");
    } catch (const EConvertError& e) {
        refuse(e, Edit2);
        return;
    }
    // A name that would end its IRC line early is refused before anything changes.
    for (const auto& [name, edit] : {std::pair{"Server", Edit1}, std::pair{"UserName", Edit3},
                                     std::pair{"RealName", Edit4}, std::pair{"NickName", Edit5}}) {
        if (!IsSendableName(FromQ(edit->text()))) {
            refuse(Exception(UnsendableNameText(name)), edit);
            return;
        }
    }
    Server = FromQ(Edit1->text());
    Port = port;
    UserName = FromQ(Edit3->text());
    RealName = FromQ(Edit4->text());
    NickName = FromQ(Edit5->text());
    Notify = NotifyBox->isChecked();
    Tls = CheckBox1->isChecked();

    SaveSettings();
    setResult(1);
}

void TSettings::BitBtn2Click() {
    setResult(2);
}

} // namespace corvane
