// The parameter panel, the live preview, the before/after toggle and presets in the window.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "WindowFixture.h"
#include "app/ChainController.h"
#include "app/ChainPanel.h"
#include "app/LivePreview.h"
#include "app/Unit1.h"
#include "imaging/chain/Preset.h"
#include "imaging/io/TPictureIO.h"

namespace {

// Drives the window through its own widgets and compares the images it shows with the same filters
// run directly on a copy of the unprocessed image. That copy is taken before a filter is added,
// because the preview then replaces what PictureView2 holds. Previews and runs finish
// asynchronously, so a test changes a value, waits with WaitPreview or WaitIdle, and only then
// reads pixels. Message boxes are collected in Boxes, which the tests check for unexpected errors.
// The row constants are positions in the fixed filter order, spelled out by the burst test:
// enhance first (0), sharpen fifth (4), tint ninth (8).
constexpr int kSharpen = 4, kTint = 8, kAutoEnhance = 0;

class ChainWindowTest : public WindowTest {
 protected:
  // Selects the active filter with Label: the panel shows its parameters.
  void Select(const char* Label) {
    const auto items =
        Form->ListBoxActiveFilters1->findItems(QString::fromLatin1(Label), Qt::MatchExactly);
    // A failed ASSERT returns from Select only and the calling test carries on, which is why
    // several tests check ShownRow() right afterwards.
    ASSERT_FALSE(items.empty());
    Form->ListBoxActiveFilters1->setCurrentItem(items[0]);
  }
  // Processes events until no preview is running, and gives false after 60 seconds. It is true at
  // once if no run was started, so a test that needs a result on show also checks Shown().
  bool WaitPreview() {
    return QTest::qWaitFor([this] { return !Form->LivePreview1->Running(); }, 60000);
  }
  TChainPanel& Panel() { return *Form->ChainPanel1; }
  TChainController& Chain() { return *Form->AChainController; }
};

// A binary P6 file as pixels in reading order.
struct TPpm {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Rgb;
};
// Parses the text header with sscanf, then takes everything behind it as pixels. The caller
// compares Width and Height itself.
TPpm ReadPpm(const QString& Path) {
  QFile f(Path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray all = f.readAll();
  TPpm p;
  int maxval = 0, consumed = 0;
  // %n stores how many characters the header took but is not counted in the return value, hence 3
  // and not 4.
  EXPECT_EQ(std::sscanf(all.constData(), "P6 %d %d %d%n", &p.Width, &p.Height, &maxval, &consumed),
            3);
  // The + 1 skips the single whitespace byte that ends a P6 header. Skipping more would swallow
  // pixel bytes that happen to look like whitespace.
  p.Rgb.assign(all.begin() + consumed + 1, all.end());
  return p;
}
// Copies pixel by pixel, naming the channels, so that the result has the red, green, blue order of
// a P6 file and no row padding. The cast to TRGB needs a 24-bit buffer.
std::vector<uint8_t> RgbOf(TIEBitmap& Bmp) {
  std::vector<uint8_t> out;
  for (int y = 0; y < Bmp.Height(); ++y)
    for (int x = 0; x < Bmp.Width(); ++x) {
      const TRGB px = static_cast<TRGB*>(Bmp.Scanline(y))[x];
      out.insert(out.end(), {px.r, px.g, px.b});
    }
  return out;
}

TEST_F(ChainWindowTest, ASliderChangesTheThumbnailAsThePresetDoesOnTheCommandLine) {
  const QString photo = WriteJpeg(QStringLiteral("photo.jpg"), 800, 600);
  Open(photo);
  // A deep copy for computing the expected images; PictureView2 shows filtered pixels once the
  // preview has run.
  auto original = std::make_unique<TIEBitmap>(*Form->PictureView2->IEBitmap());
  AddFilter("Sharpen Filter");
  AddFilter("Tint Filter");
  Select("Tint Filter");
  ASSERT_EQ(Panel().ShownRow(), kTint);
  ASSERT_NE(Panel().Slider(0), nullptr);
  // Tint's slider runs -180..180 in steps of 1: position 100 is -80 degrees.
  Panel().Slider(0)->setValue(100);
  EXPECT_EQ(Panel().IntSpin(0)->value(), -80);
  Select("Sharpen Filter");
  // Only the second field changes. The first stays at its default, which is the 12 in the expected
  // Sharpen(12, 8) below.
  Panel().IntSpin(1)->setValue(8);  // neighbourhood
  ASSERT_TRUE(WaitPreview());
  ASSERT_TRUE(Form->LivePreview1->Shown());

  // Not the defaults: the values on the panel took effect.
  auto defaults = Through(*original, {Sharpen, Tint});
  // Guards the comparison that follows: if the panel were ignored, the preview would equal this
  // default result.
  EXPECT_FALSE(SamePixels(*defaults, *Form->PictureView2->IEBitmap()));
  auto expected = Through(*original, {[](TPictureProc& p) { p.Sharpen(12, 8); },
                                      [](TPictureProc& p) { p.AdjustTint(-80); }});
  EXPECT_TRUE(SamePixels(*expected, *Form->PictureView2->IEBitmap()));

  // The same values through a saved preset and the command line.
  const QString preset = Dir.filePath(QStringLiteral("look.json"));
  // The preset carries the panel's values to a separate process, which builds its own thumbnail
  // from the photo. Equal pixels therefore need the same thumbnail, the same values and the same
  // filter order on both sides.
  ASSERT_TRUE(Chain().SavePreset(preset));
  const QString out = Dir.filePath(QStringLiteral("thumb.ppm"));
  QProcess cli;
  cli.start(QString::fromUtf8(THUMBCHAIN_CLI),
            {QStringLiteral("--thumbnail"), QStringLiteral("--preset"), preset, photo, out});
  ASSERT_TRUE(cli.waitForFinished(60000));
  ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
  const TPpm written = ReadPpm(out);
  EXPECT_EQ(written.Width, Form->PictureView2->IEBitmap()->Width());
  EXPECT_EQ(written.Height, Form->PictureView2->IEBitmap()->Height());
  EXPECT_EQ(written.Rgb, RgbOf(*Form->PictureView2->IEBitmap()));

  // "Process" shows what the preview showed: it starts from the unprocessed thumbnail.
  QTest::mouseClick(Form->Process1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  // Starting from the previewed image instead would sharpen and tint a second time and miss this
  // expected image.
  EXPECT_TRUE(SamePixels(*expected, *Form->PictureView2->IEBitmap()));
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(ChainWindowTest, ABurstOfChangesEndsWithTheLastValuesAndShowsNoStaleResult) {
  Form->PictureView1->SetIEBitmap(MakePattern(600, 400));
  Form->BuildThumbnail();
  auto original = std::make_unique<TIEBitmap>(*Form->PictureView2->IEBitmap());
  QTest::mouseClick(Form->AddAll1, Qt::LeftButton);
  Select("Auto Image Enhance Filter");
  ASSERT_EQ(Panel().ShownRow(), kAutoEnhance);
  int shown = 0;
  // Set after "Add all", so it counts only results shown from here on. It captures the local
  // counter by reference and has to be cleared before the test returns, since Form belongs to the
  // fixture and outlives this body.
  Form->LivePreview1->OnResultShown = [&](const TFilterChain& Chain) {
    ++shown;
    // Every result on show comes from the values of that moment.
    EXPECT_EQ(Chain, WindowChain(*Form));
  };
  // Saturation climbs from 85 (i = 1) to 180 (i = 20); the last value is the one in the expected
  // chain below. Events are processed only in the six pauses, at i = 3, 6, 9, 12, 15 and 18.
  for (int i = 1; i <= 20; ++i) {
    Panel().IntSpin(1)->setValue(80 + 5 * i);  // saturation
    if (i % 3 == 0) QTest::qWait(3);           // let some runs start, to be made stale
  }
  ASSERT_TRUE(WaitPreview());
  EXPECT_GE(shown, 1);
  // Fewer results than changes: superseded values must not each reach the view.
  EXPECT_LT(shown, 20);
  // All nine filters in the fixed order. Only the first differs from its defaults, by the final
  // saturation of 180.
  auto expected =
      Through(*original,
              {[](TPictureProc& p) { p.AutoImageEnhance3(0.35, 180); },
               [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(20, 20, 0); }, Gamma,
               Intensity, Sharpen, Blur, [](TPictureProc& p) { p.AdjustLumSatHistogram(0.8, 0.5); },
               [](TPictureProc& p) { p.AdjustTemperature(3200); }, Tint});
  EXPECT_TRUE(SamePixels(*expected, *Form->PictureView2->IEBitmap()));
  Form->LivePreview1->OnResultShown = nullptr;
}

TEST_F(ChainWindowTest, EachPreviewInTurnStartsFromTheUnprocessedThumbnail) {
  // Each run after the first refills the buffer of the result shown before it; a preview
  // that started from that result would tint twice.
  Form->PictureView1->SetIEBitmap(MakePattern(400, 320));
  Form->BuildThumbnail();
  auto original = std::make_unique<TIEBitmap>(*Form->PictureView2->IEBitmap());
  AddFilter("Tint Filter");
  Select("Tint Filter");
  ASSERT_EQ(Panel().ShownRow(), kTint);
  // Each value differs from the one before it (the default is 45), so every setValue is a real
  // change. Returning to 30 must give the first image again, with no trace of -45.
  for (const int degrees : {30, -45, 30}) {
    SCOPED_TRACE(degrees);
    Panel().IntSpin(0)->setValue(degrees);
    ASSERT_TRUE(WaitPreview());
    ASSERT_TRUE(Form->LivePreview1->Shown());
    TIEBitmap expected(*original);
    // The filter works in place on this fresh copy, so the passes of the loop do not build on each
    // other.
    TPictureProc::CreateFromBitmap(&expected)->AdjustTint(degrees);
    EXPECT_TRUE(SamePixels(expected, *Form->PictureView2->IEBitmap()));
  }
}

TEST_F(ChainWindowTest, ClosingDuringALivePreviewEndsCleanly) {
  // A large image placed straight into the thumbnail view keeps the preview busy long enough for
  // the window to be closed during the run.
  Form->PictureView2->SetIEBitmap(MakePattern(2400, 1600));
  // BuildThumbnail is bypassed here, so the controller has to be told that the thumbnail is a new
  // one.
  Chain().ThumbnailBuilt();
  QTest::mouseClick(Form->AddAll1, Qt::LeftButton);
  Select("Blur Filter");
  Panel().RealSpin(0)->setValue(3.0);
  ASSERT_TRUE(Form->LivePreview1->Running());
  Form->close();
  // Closing is deferred while the run is active; the window disappears only after it has ended,
  // which the two waits below follow.
  EXPECT_TRUE(Form->ClosePending());
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Form->isVisible(); }, 5000));
  EXPECT_FALSE(Form->LivePreview1->Shown());
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(ChainWindowTest, ApplyUsesThePanelsValuesAndTheToggleShowsBefore) {
  auto source = MakePattern(64, 48);
  // The view takes ownership of the buffer it is given, so it gets a copy and source stays
  // available for comparison.
  Form->PictureView1->SetIEBitmap(std::make_unique<TIEBitmap>(*source));
  Form->BuildThumbnail();
  auto thumbnail = std::make_unique<TIEBitmap>(*Form->PictureView2->IEBitmap());
  AddFilter("Tint Filter");
  Select("Tint Filter");
  Panel().IntSpin(0)->setValue(-120);
  ASSERT_TRUE(WaitPreview());
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  auto applied = Through(*source, {[](TPictureProc& p) { p.AdjustTint(-120); }});
  ASSERT_TRUE(SamePixels(*applied, *Form->PictureView1->IEBitmap()));
  auto preview = std::make_unique<TIEBitmap>(*Form->PictureView2->IEBitmap());

  // Held: both views show the unprocessed images; released: the processed ones again.
  QTest::mousePress(Panel().BeforeAfter1, Qt::LeftButton);
  EXPECT_TRUE(SamePixels(*source, *Form->PictureView1->IEBitmap()));
  EXPECT_TRUE(SamePixels(*thumbnail, *Form->PictureView2->IEBitmap()));
  QTest::mouseRelease(Panel().BeforeAfter1, Qt::LeftButton);
  EXPECT_TRUE(SamePixels(*applied, *Form->PictureView1->IEBitmap()));
  EXPECT_TRUE(SamePixels(*preview, *Form->PictureView2->IEBitmap()));
  // The same with the key held.
  QTest::keyPress(Form.get(), Qt::Key_Backslash);
  EXPECT_TRUE(SamePixels(*source, *Form->PictureView1->IEBitmap()));
  QTest::keyRelease(Form.get(), Qt::Key_Backslash);
  EXPECT_TRUE(SamePixels(*applied, *Form->PictureView1->IEBitmap()));
  // A second "Apply" on the result: the toggle still shows the picture before the first.
  QTest::mouseClick(Form->Apply1, Qt::LeftButton);
  ASSERT_TRUE(WaitIdle());
  // Apply works on the picture as it stands, unlike the preview, so the second run tints the
  // already tinted result.
  auto twice = Through(*applied, {[](TPictureProc& p) { p.AdjustTint(-120); }});
  ASSERT_TRUE(SamePixels(*twice, *Form->PictureView1->IEBitmap()));
  QTest::mousePress(Panel().BeforeAfter1, Qt::LeftButton);
  EXPECT_TRUE(SamePixels(*source, *Form->PictureView1->IEBitmap()));
  QTest::mouseRelease(Panel().BeforeAfter1, Qt::LeftButton);
  EXPECT_TRUE(SamePixels(*twice, *Form->PictureView1->IEBitmap()));

  // "Reset to defaults" puts the panel and the preview back to the fixed value.
  QTest::mouseClick(Panel().ResetToDefaults1, Qt::LeftButton);
  EXPECT_EQ(Panel().IntSpin(0)->value(), 45);
  ASSERT_TRUE(WaitPreview());
  // The expected image starts from the thumbnail saved before both Apply runs: applying to the
  // picture does not change what the preview starts from.
  EXPECT_TRUE(SamePixels(*Through(*thumbnail, {Tint}), *Form->PictureView2->IEBitmap()));
}

TEST_F(ChainWindowTest, ALoadedPresetDrivesTheListAndThePanelAndABadOneChangesNothing) {
  Form->PictureView1->SetIEBitmap(MakePattern(64, 48));
  Form->BuildThumbnail();
  const QString good = Dir.filePath(QStringLiteral("good.json"));
  ASSERT_TRUE(WriteFile(good, [] {
    const std::string t = R"({"thumbchain-preset": 1, "filters": [
        {"filter": "tint", "amount": 30}, {"filter": "sharpen", "intensity": 40}]})";
    return std::vector<uint8_t>(t.begin(), t.end());
  }()));
  // Stands in for the file dialog: a load gets the path of the good file, a save gets an empty
  // string. It refers to a local variable, so it is removed right after the trigger.
  SetPresetDialogHook([&](bool Save) { return Save ? QString() : good; });
  Chain().LoadPreset1->trigger();
  SetPresetDialogHook(nullptr);
  ASSERT_TRUE(Boxes.empty());
  // In the fixed order, whatever the order of the file.
  ASSERT_EQ(Form->ListBoxActiveFilters1->count(), 2);
  EXPECT_EQ(Form->ListBoxActiveFilters1->item(0)->text(), QStringLiteral("Sharpen Filter"));
  EXPECT_EQ(Form->ListBoxActiveFilters1->item(1)->text(), QStringLiteral("Tint Filter"));
  EXPECT_TRUE(Form->Process1->isEnabled());
  // Loading also selects the first filter in the list, so the panel shows Sharpen without a click.
  EXPECT_EQ(Panel().ShownRow(), kSharpen);
  EXPECT_EQ(Panel().IntSpin(0)->value(), 40);
  const TFilterChain loaded = WindowChain(*Form);
  EXPECT_EQ(loaded, ReadPresetFile(good.toStdString()));

  const QString bad = Dir.filePath(QStringLiteral("bad.json"));
  const std::string text =
      R"({"thumbchain-preset": 1, "filters": [{"filter": "gamma", "gamma": 0}]})";
  ASSERT_TRUE(WriteFile(bad, std::vector<uint8_t>(text.begin(), text.end())));
  EXPECT_FALSE(Chain().LoadPreset(bad));
  // Boxes was empty after the good load, so this single entry comes from the bad file.
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, QStringLiteral("preset ") + bad +
                               QStringLiteral(": filter 'gamma', field 'gamma': must be greater "
                                              "than 0, found 0"));
  // The file is rejected as a whole: neither the filters nor their values from the good preset are
  // touched.
  EXPECT_EQ(WindowChain(*Form), loaded);
  EXPECT_EQ(Form->ListBoxActiveFilters1->count(), 2);
}

}  // namespace
