// Writes test pictures through one Python run.
#include "PictureFiles.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/common/support/TempDir.h"

namespace velmora_test {

namespace {

// Reads a JSON list of pictures; each gets a smooth colour ramp so that
// reduced decodes have something to average, while embedded thumbnails are
// plain thumbnail_colour so that a test can tell where a thumbnail came from.
const char* const writer_script = R"PY(
import io, json, random, sys
import piexif
from PIL import Image, ImageDraw

def ramp(w, h):
    r = Image.linear_gradient("L").resize((w, h))
    g = Image.linear_gradient("L").rotate(90).resize((w, h))
    b = Image.new("L", (w, h), 128)
    return Image.merge("RGB", (r, g, b))

THUMB = (200, 30, 30)

def value(v):
    return tuple(v) if isinstance(v, list) else (v.encode() if isinstance(v, str) else v)

def blobs(image):
    # Fixed random ellipses: corners and blobs for a keypoint detector.
    rng = random.Random(1)
    draw = ImageDraw.Draw(image)
    w, h = image.size
    for _ in range(300):
        x, y = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.uniform(0.005, 0.03) * w
        grey = rng.randrange(256)
        draw.ellipse((x - r, y - r * rng.uniform(0.5, 1.5), x + r, y + r), fill=(grey, grey, 255 - grey))

for p in json.load(open(sys.argv[1])):
    image = ramp(p["width"], p["height"])
    if p["textured"]:
        blobs(image)
    extra = {}
    if p["exif"] is not None:
        exif = {"0th": {}, "Exif": {}, "GPS": {}, "1st": {}, "thumbnail": None}
        for ifd, tags in p["exif"].items():
            for tag, v in tags.items():
                exif[ifd][int(tag)] = value(v)
        if p["thumb_width"] > 0:
            buf = io.BytesIO()
            Image.new("RGB", (p["thumb_width"], p["thumb_height"]), THUMB).save(buf, "JPEG", quality=95)
            exif["thumbnail"] = buf.getvalue()
            exif["1st"] = {piexif.ImageIFD.Compression: 6}
        extra["exif"] = piexif.dump(exif)
    fmt = "PNG" if p["path"].lower().endswith(".png") else "JPEG"
    image.save(p["path"], fmt, **extra)
)PY";

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters, control characters
// included, are copied as they are.
std::string json_text(std::string const& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Builds one JSON list of all pictures, writes it and the Python script into a scratch folder, and
// runs Python once; an empty vector yields "[]" and nothing is written.
void write_picture_files(std::vector<PictureFile> const& pictures) {
  TempDir scratch;
  std::string list = "[";
  for (PictureFile const& p : pictures) {
    // Puts a comma before every entry but the first, since size > 1 means something already
    // follows "[".
    if (list.size() > 1) list += ",";
    // exif_json is inserted verbatim and must be a valid JSON object; empty becomes null, and then
    // the script writes neither EXIF nor a thumbnail, because the thumbnail is built only inside
    // the EXIF branch.
    list += "{\"path\":" + json_text(p.path) + ",\"width\":" + std::to_string(p.width) +
            ",\"height\":" + std::to_string(p.height) + ",\"exif\":" + (p.exif_json.empty() ? "null" : p.exif_json) +
            ",\"thumb_width\":" + std::to_string(p.thumb_width) + ",\"thumb_height\":" +
            std::to_string(p.thumb_height) + ",\"textured\":" + (p.textured ? "true" : "false") + "}";
  }
  list += "]";
  // Both files sit in scratch, which lives until the function returns, so they exist while the
  // command runs.
  const std::string script = scratch.write("write_pictures.py", writer_script);
  const std::string list_file = scratch.write("pictures.json", list);
  const std::string command = "/usr/bin/python3 '" + script + "' '" + list_file + "'";
  // Any nonzero exit status, such as a Python error or a missing PIL or piexif, throws with the
  // command text.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("Writing test pictures failed: " + command);
}

}  // namespace velmora_test
