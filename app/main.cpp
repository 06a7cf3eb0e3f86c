#include <memory>

#include "app/Unit1.h"
#include "platform/TApplication.h"

int main(int argc, char** argv) {
  TApplication Application(argc, argv);
  Application.SetMainFormOnTaskBar(true);
  Application.SetTitle(QStringLiteral("Image Processing In A Secondary Thread Using BackBuffer"));
  auto form = std::make_unique<TForm1>();
  form->show();
  return Application.exec();
}
