#!/usr/bin/python3
"""Renders the grid of pictures a robotic pan/tilt head takes of a world photo, with exact truth.

Test and benchmark shoots for the stitcher. Run with Debian's /usr/bin/python3 (packages
python3-numpy, python3-pil, python3-piexif):

    /usr/bin/python3 render_shoot.py WORLD.jpg OUTDIR --rows R --cols C [options]

The world photo is an equirectangular patch of the sphere centred on lon = lat = 0,
--source-hfov degrees wide (360 by default) and as high as square pixels make it. Every
picture is a pinhole view of it, sampled bilinearly (after an area prefilter when the
pictures are much coarser than the world), with what a real shoot brings and the stitcher
undoes:
  * the head's grid (pan/tilt steps from the field of view and --overlap) in a shooting
    order, with Gaussian pose jitter and a constant camera roll on the head;
  * one-term radial distortion: real = ideal * (1 + k1 |ideal / f|^2), pixel offsets from
    the principal point (W/2, H/2);
  * vignetting a(r) = 1 + c0 r^2 + c1 r^4 on linear radiance, r = |pixel - (W/2, H/2)| /
    (min(W, H) / 2) (--vignette a,b gives c0 = -a, c1 = -b);
  * exposure steps: random shutter times in third stops within +-S stops; the brightness
    gain is exactly the ratio of the EXIF exposure values ISO * ExposureTime / FNumber^2;
  * Gaussian sensor noise (sigma in 8-bit levels) and JPEG compression;
  * EXIF: make, model, focal length (and its 35-mm equivalent), exposure, capture times
    --interval seconds apart, picture size and a 160-pixel-wide thumbnail.

It writes IMG_0001.jpg ... (names sort in shooting order), images.txt (the names in
shooting order) and truth.json. The same seed and options give the same files, byte for
byte, whatever --threads is.

truth.json (the conventions are repeated in its "conventions" section):
  frames: world and camera alike, x right, y down, z forward (the optical axis); a
    direction has lon = atan2(x, z), lat = atan2(-y, hypot(x, z));
  pictures[i].R_cam_to_world: world = R @ camera, R = Ry(yaw) Rx(pitch) Rz(roll); yaw > 0
    looks right, pitch > 0 looks up, roll > 0 turns the camera's x toward world +y; a
    stitcher finds rotations up to one global rotation, so compare R_i^T R_j;
  pixels: pixel (i, j) (column i, row j) has its centre at (i, j);
  world: size [W, H], lon_range_deg, lat_range_deg; a world direction falls on the world
    photo at u = (lon - lon_min) / (lon_max - lon_min) * W, v = (lat_max - lat) /
    (lat_max - lat_min) * H, with (0, 0) the top-left corner of the first pixel;
  camera: width, height, f_px, k1, hfov_deg, ...; grid: rows, cols, steps, order and the
    stitcher's options; pictures[i]: file, grid {col, row} (col 0 left, row 0 top),
    nominal_deg / true_deg (yaw, pitch, roll), R_cam_to_world, quaternion_wxyz,
    exposure {time_s, time_exif, f_number, iso, exposure_value, offset_stops,
    gain_linear} and datetime_original.
"""
import argparse
import concurrent.futures
import datetime
import fractions
import hashlib
import io
import json
import math
import os
import sys

import numpy as np
import piexif
from PIL import Image

# Shutter times of a camera in third stops, as it writes them into EXIF (seconds).
SHUTTER_TIMES = [fractions.Fraction(s) for s in (
    "1/8000 1/6400 1/5000 1/4000 1/3200 1/2500 1/2000 1/1600 1/1250 1/1000 1/800 1/640 1/500 1/400 "
    "1/320 1/250 1/200 1/160 1/125 1/100 1/80 1/60 1/50 1/40 1/30 1/25 1/20 1/15 1/13 1/10 1/8 1/6 "
    "1/5 1/4 3/10 2/5 1/2 3/5 4/5 1 13/10 8/5 2 5/2 16/5 4 5 6 8 10 13 15 20 25 30").split()]

THUMBNAIL_WIDTH = 160
ROWS_PER_BLOCK = 64  # pictures are rendered in blocks of rows to bound the temporaries


# ----------------------------------------------------------------------------- geometry
def rotation(yaw_deg, pitch_deg, roll_deg):
    """Camera-to-world matrix Ry(yaw) Rx(pitch) Rz(roll), angles in degrees."""
    y, p, r = (math.radians(a) for a in (yaw_deg, pitch_deg, roll_deg))
    ry = np.array([[math.cos(y), 0, math.sin(y)], [0, 1, 0], [-math.sin(y), 0, math.cos(y)]])
    rx = np.array([[1, 0, 0], [0, math.cos(p), -math.sin(p)], [0, math.sin(p), math.cos(p)]])
    rz = np.array([[math.cos(r), -math.sin(r), 0], [math.sin(r), math.cos(r), 0], [0, 0, 1]])
    return ry @ rx @ rz


def quaternion(m):
    """The unit quaternion (w, x, y, z) of rotation matrix m, with w >= 0."""
    w = math.sqrt(max(0.0, 1 + m[0, 0] + m[1, 1] + m[2, 2])) / 2
    x = math.copysign(math.sqrt(max(0.0, 1 + m[0, 0] - m[1, 1] - m[2, 2])) / 2, m[2, 1] - m[1, 2])
    y = math.copysign(math.sqrt(max(0.0, 1 - m[0, 0] + m[1, 1] - m[2, 2])) / 2, m[0, 2] - m[2, 0])
    z = math.copysign(math.sqrt(max(0.0, 1 - m[0, 0] - m[1, 1] + m[2, 2])) / 2, m[1, 0] - m[0, 1])
    n = math.sqrt(w * w + x * x + y * y + z * z)
    return [w / n, x / n, y / n, z / n]


def camera_rays(px, py, width, height, f, k1):
    """Unit camera-frame rays (3, N) through pixel positions px, py (arrays).

    The distortion is undone by Newton's method on the radius: real = ideal (1 + k1 ideal^2)
    in units of f."""
    xr = (np.asarray(px, dtype=np.float64) - width / 2) / f
    yr = (np.asarray(py, dtype=np.float64) - height / 2) / f
    real = np.hypot(xr, yr)
    ideal = real.copy()
    if k1 != 0:
        for _ in range(10):
            ideal -= (ideal * (1 + k1 * ideal * ideal) - real) / (1 + 3 * k1 * ideal * ideal)
    scale = np.divide(ideal, real, out=np.ones_like(real), where=real > 0)
    x, y = xr * scale, yr * scale
    norm = np.sqrt(x * x + y * y + 1)
    return np.stack([x / norm, y / norm, 1 / norm])


def project_to_pixel(d, width, height, f, k1):
    """Camera-frame directions (3, N) to pixel positions (u, v), the inverse of camera_rays."""
    x, y = d[0] / d[2], d[1] / d[2]
    factor = 1 + k1 * (x * x + y * y)
    return x * factor * f + width / 2, y * factor * f + height / 2


def lon_lat(d):
    """Longitude and latitude in radians of directions (3, N)."""
    return np.arctan2(d[0], d[2]), np.arctan2(-d[1], np.hypot(d[0], d[2]))


# ----------------------------------------------------------------------------- photometry
def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * np.maximum(v, 0) ** (1 / 2.4) - 0.055)


RESPONSES = {"srgb": (srgb_to_linear, linear_to_srgb), "linear": (lambda v: v, lambda v: v)}


# ----------------------------------------------------------------------------- the world
class World:
    """The world photo as linear radiance, and where a direction falls on it."""

    def __init__(self, path, hfov_deg, vfov_deg, response):
        Image.MAX_IMAGE_PIXELS = None
        try:
            with open(path, "rb") as fh:
                data = fh.read()
            photo = Image.open(io.BytesIO(data)).convert("RGB")
        except (OSError, ValueError) as e:
            raise SystemExit("render_shoot: cannot read the world photo %s: %s" % (path, e))
        self.path = os.path.abspath(path)
        self.sha256 = hashlib.sha256(data).hexdigest()
        self.width, self.height = photo.size
        span_lon = 360.0 if hfov_deg is None else hfov_deg
        span_lat = vfov_deg if vfov_deg is not None else span_lon * self.height / self.width
        if span_lat > 180 + 1e-9 or span_lon > 360 + 1e-9:
            raise SystemExit("render_shoot: the world photo would cover more than the sphere")
        self.lon_range = (-span_lon / 2, span_lon / 2)
        self.lat_range = (-span_lat / 2, span_lat / 2)
        self.whole_sphere = abs(span_lon - 360) < 1e-9
        self.px_per_rad = self.width / math.radians(span_lon)
        self.px_per_rad_y = self.height / math.radians(span_lat)
        self.photo = photo
        self.pixels = None  # linear radiance (rows, cols, 3) float32, once sampling starts

    def uv(self, d):
        """Positions (u, v) on the photo of world directions (3, N), as truth.json states them."""
        lon, lat = lon_lat(d)
        lon_min, lon_max = (math.radians(a) for a in self.lon_range)
        lat_min, lat_max = (math.radians(a) for a in self.lat_range)
        if self.whole_sphere:
            lon = np.mod(lon - lon_min, 2 * math.pi) + lon_min
        return ((lon - lon_min) / (lon_max - lon_min) * self.width,
                (lat_max - lat) / (lat_max - lat_min) * self.height)

    def inside(self, d, margin_px):
        u, v = self.uv(d)
        if self.whole_sphere:
            u = np.full_like(u, self.width / 2)
        return (u >= margin_px) & (u <= self.width - margin_px) & (v >= margin_px) & (v <= self.height - margin_px)

    def prepare(self, picture_px_per_rad, response, prefilter):
        """Converts the photo to linear radiance, first averaging it down by area where the
        pictures are much coarser than it (so that they do not alias). Returns the factor."""
        factor = min(self.px_per_rad, self.px_per_rad_y) / picture_px_per_rad
        to_linear = RESPONSES[response][0]
        lut = to_linear(np.arange(256) / 255.0).astype(np.float32)
        rgb = np.asarray(self.photo)
        if not prefilter or factor <= 1.25:
            self.pixels = lut[rgb]
            return 1.0
        size = (max(8, round(self.width / factor)), max(8, round(self.height / factor)))
        channels = []
        for c in range(3):  # an exact area average of linear radiance, channel by channel
            channel = Image.fromarray(lut[rgb[..., c]])
            channels.append(np.asarray(channel.resize(size, Image.BOX)))
        self.pixels = np.stack(channels, axis=-1)
        return factor

    def sample(self, d):
        """Bilinear linear radiance (N, 3) in directions d (3, N), and which fall outside."""
        u, v = self.uv(d)
        rows, cols = self.pixels.shape[:2]
        x = u * (cols / self.width) - 0.5  # pixel centres at integers
        y = v * (rows / self.height) - 0.5
        outside = ~((u >= 0) & (u <= self.width) & (v >= 0) & (v <= self.height))
        x0 = np.floor(x)
        y0 = np.floor(y)
        fx = (x - x0).astype(np.float32)[:, None]
        fy = (y - y0).astype(np.float32)[:, None]
        if self.whole_sphere:
            xa, xb = np.mod(x0, cols).astype(np.intp), np.mod(x0 + 1, cols).astype(np.intp)
        else:
            xa, xb = np.clip(x0, 0, cols - 1).astype(np.intp), np.clip(x0 + 1, 0, cols - 1).astype(np.intp)
        ya, yb = np.clip(y0, 0, rows - 1).astype(np.intp), np.clip(y0 + 1, 0, rows - 1).astype(np.intp)
        p = self.pixels
        top = p[ya, xa] * (1 - fx) + p[ya, xb] * fx
        bottom = p[yb, xa] * (1 - fx) + p[yb, xb] * fx
        out = top * (1 - fy) + bottom * fy
        out[outside] = 0
        return out, outside

    def describe(self):
        return {"source": self.path, "sha256": self.sha256, "size": [self.width, self.height],
                "projection": "equirect", "px_per_rad": self.px_per_rad,
                "lon_range_deg": list(self.lon_range), "lat_range_deg": list(self.lat_range)}


# ----------------------------------------------------------------------------- the head
def shooting_order(rows, cols, colfirst, downward, rightward):
    """Grid cells (col, row) in shooting order; col 0 is the left column, row 0 the top row."""
    col_seq = list(range(cols)) if rightward else list(reversed(range(cols)))
    row_seq = list(range(rows)) if downward else list(reversed(range(rows)))
    if colfirst:
        return [(c, r) for c in col_seq for r in row_seq]
    return [(c, r) for r in row_seq for c in col_seq]


def head_poses(cells, rows, cols, hfov, vfov, overlap, camera_roll, jitter):
    """(nominal, true) (yaw, pitch, roll) in degrees of every cell, and the pan and tilt steps."""
    pan_step, tilt_step = hfov * (1 - overlap), vfov * (1 - overlap)
    poses = []
    for (c, r), (jp, jt, jr) in zip(cells, jitter):
        nominal = ((c - (cols - 1) / 2) * pan_step, ((rows - 1) / 2 - r) * tilt_step, camera_roll)
        poses.append((nominal, (nominal[0] + jp, nominal[1] + jt, nominal[2] + jr)))
    return poses, pan_step, tilt_step


def vertical_fov(width, height, hfov):
    f = (width / 2) / math.tan(math.radians(hfov) / 2)
    return f, math.degrees(2 * math.atan((height / 2) / f))


def grid_fits(world, args, width, height, hfov, cells, jitter):
    """Whether every picture's border, at this field of view, stays inside the world with the margin."""
    f, vfov = vertical_fov(width, height, hfov)
    t = np.linspace(0, 1, 48)
    border_x = np.concatenate([t * width, np.full_like(t, width), t * width, np.zeros_like(t)])
    border_y = np.concatenate([np.zeros_like(t), t * height, np.full_like(t, height), t * height])
    rays = camera_rays(border_x, border_y, width, height, f, args.k1)
    poses, _, _ = head_poses(cells, args.rows, args.cols, hfov, vfov, args.overlap, args.camera_roll, jitter)
    return all(np.all(world.inside(rotation(*true) @ rays, args.margin)) for _, true in poses)


def widest_hfov(world, args, width, height, cells, jitter):
    """The widest field of view at which the whole grid stays inside the world."""
    if world.whole_sphere and world.lat_range[1] - world.lat_range[0] >= 180 - 1e-9:
        return math.degrees(2 * math.atan((width / 2) / world.px_per_rad))  # 1:1 at the picture centre
    lo, hi = 0.1, 170.0
    if not grid_fits(world, args, width, height, lo, cells, jitter):
        raise SystemExit("render_shoot: the grid does not fit into the world photo")
    while hi - lo > 1e-7:
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if grid_fits(world, args, width, height, mid, cells, jitter) else (lo, mid)
    return lo


# ----------------------------------------------------------------------------- EXIF
def exif_block(args, width, height, f_mm, f35, shutter, f_number, iso, when, thumbnail, manual):
    def rational(x, limit):
        q = fractions.Fraction(x).limit_denominator(limit)
        return (q.numerator, q.denominator)

    stamp = when.strftime("%Y:%m:%d %H:%M:%S").encode()
    px_per_cm = width / (args.sensor_width / 10)
    image = {
        piexif.ImageIFD.Make: args.make.encode(), piexif.ImageIFD.Model: args.model.encode(),
        piexif.ImageIFD.Orientation: 1, piexif.ImageIFD.DateTime: stamp,
        piexif.ImageIFD.Software: b"Velmora render_shoot.py",
    }
    photo = {
        piexif.ExifIFD.ExposureTime: (shutter.numerator, shutter.denominator),
        piexif.ExifIFD.FNumber: rational(f_number, 100),
        piexif.ExifIFD.ISOSpeedRatings: iso,
        piexif.ExifIFD.ExposureProgram: 1 if manual else 2,
        piexif.ExifIFD.ExifVersion: b"0230",
        piexif.ExifIFD.DateTimeOriginal: stamp, piexif.ExifIFD.DateTimeDigitized: stamp,
        piexif.ExifIFD.FocalLength: rational(f_mm, 100),
        piexif.ExifIFD.FocalLengthIn35mmFilm: int(round(f35)),
        piexif.ExifIFD.FocalPlaneXResolution: rational(px_per_cm, 1000),
        piexif.ExifIFD.FocalPlaneYResolution: rational(px_per_cm, 1000),
        piexif.ExifIFD.FocalPlaneResolutionUnit: 3,  # centimetres
        piexif.ExifIFD.PixelXDimension: width, piexif.ExifIFD.PixelYDimension: height,
        piexif.ExifIFD.ColorSpace: 1,
        piexif.ExifIFD.ExposureMode: 1 if manual else 0,
        piexif.ExifIFD.WhiteBalance: 1,  # fixed, as a panorama is shot
        piexif.ExifIFD.DigitalZoomRatio: (0, 1),  # none
    }
    first = {piexif.ImageIFD.Compression: 6}
    return piexif.dump({"0th": image, "Exif": photo, "1st": first, "thumbnail": thumbnail})


# ----------------------------------------------------------------------------- options
def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("world", help="the world photo, an equirectangular patch of the sphere")
    p.add_argument("outdir")
    p.add_argument("--source-hfov", type=float, help="longitude span of the world photo in degrees (360)")
    p.add_argument("--source-vfov", type=float, help="latitude span (default: square pixels)")
    p.add_argument("--rows", type=int, required=True)
    p.add_argument("--cols", type=int, required=True)
    p.add_argument("--size", default="1600x1200", help="picture size WxH")
    p.add_argument("--hfov", default="auto", help="picture field of view in degrees, or 'auto': the widest "
                   "at which every picture stays inside the world")
    p.add_argument("--margin", type=float, default=6.0, help="world pixels kept inside its border by 'auto'")
    p.add_argument("--overlap", type=float, default=0.3, help="overlap of neighbouring pictures")
    p.add_argument("--colfirst", dest="colfirst", action="store_true", default=True,
                   help="shoot column by column (default)")
    p.add_argument("--rowfirst", dest="colfirst", action="store_false", help="shoot row by row")
    p.add_argument("--downward", dest="downward", action="store_true", default=True)
    p.add_argument("--upward", dest="downward", action="store_false")
    p.add_argument("--rightward", dest="rightward", action="store_true", default=True)
    p.add_argument("--leftward", dest="rightward", action="store_false")
    p.add_argument("--jitter-pan", type=float, default=0.25, help="pose noise sigma in degrees")
    p.add_argument("--jitter-tilt", type=float, default=0.25)
    p.add_argument("--jitter-roll", type=float, default=0.1)
    p.add_argument("--camera-roll", type=float, default=0.5, help="the camera's roll on the head, degrees")
    p.add_argument("--k1", type=float, default=0.0, help="radial distortion")
    p.add_argument("--vignette", help="a,b: a(r) = 1 - a r^2 - b r^4 (default: none)")
    p.add_argument("--exposure-stops", type=float, default=0.0,
                   help="random shutter steps within +- this many stops, in third stops")
    p.add_argument("--base-exposure", default="1/250,8,100", help="shutter,f-number,ISO")
    p.add_argument("--response", choices=sorted(RESPONSES), default="srgb",
                   help="the curve from pixel values to linear radiance")
    p.add_argument("--noise", type=float, default=1.0, help="sensor noise sigma in 8-bit levels")
    p.add_argument("--no-prefilter", action="store_true", help="no area average of a finer world")
    p.add_argument("--allow-outside", action="store_true", help="pictures may see past the world (black)")
    p.add_argument("--quality", type=int, default=92, help="JPEG quality")
    p.add_argument("--prefix", default="IMG_")
    p.add_argument("--make", default="Synthetic")
    p.add_argument("--model", default="Velmora test camera")
    p.add_argument("--sensor-width", type=float, default=17.3, help="mm (a 4:3 sensor of crop factor 2)")
    p.add_argument("--start-time", default="2024-05-18 10:00:00")
    p.add_argument("--interval", type=float, default=3.0, help="seconds between shots, besides the exposure")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    args = p.parse_args(argv)
    try:
        args.width, args.height = (int(v) for v in args.size.lower().split("x"))
    except ValueError:
        p.error("--size must be WxH")
    if args.rows < 1 or args.cols < 1 or args.width < 8 or args.height < 8:
        p.error("the grid needs at least one picture of at least 8x8 pixels")
    if not 0 <= args.overlap < 0.95:
        p.error("--overlap must be in [0, 0.95)")
    return args


# ----------------------------------------------------------------------------- rendering
def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    W, H = args.width, args.height
    world = World(args.world, args.source_hfov, args.source_vfov, args.response)

    # Every random draw but the sensor noise comes from one generator, in a fixed order.
    rng = np.random.default_rng(args.seed)
    cells = shooting_order(args.rows, args.cols, args.colfirst, args.downward, args.rightward)
    n = len(cells)
    jitter = np.stack([rng.normal(0, args.jitter_pan, n), rng.normal(0, args.jitter_tilt, n),
                       rng.normal(0, args.jitter_roll, n)], axis=1)
    thirds = int(round(args.exposure_stops * 3))
    steps = rng.integers(-thirds, thirds + 1, n) if thirds > 0 else np.zeros(n, dtype=int)

    hfov = widest_hfov(world, args, W, H, cells, jitter) if args.hfov == "auto" else float(args.hfov)
    f, vfov = vertical_fov(W, H, hfov)
    half_diagonal = math.hypot(W, H) / 2 / f
    if args.k1 < 0 and 3 * -args.k1 * half_diagonal ** 2 >= 1:
        raise SystemExit("render_shoot: k1 so negative that the distortion folds inside the picture")
    poses, pan_step, tilt_step = head_poses(cells, args.rows, args.cols, hfov, vfov, args.overlap,
                                            args.camera_roll, jitter)
    prefilter = world.prepare(f, args.response, not args.no_prefilter)

    shutter, f_number, iso = args.base_exposure.split(",")
    base_shutter, f_number, iso = fractions.Fraction(shutter), float(f_number), int(iso)
    if base_shutter not in SHUTTER_TIMES:
        raise SystemExit("render_shoot: %s s is not a third-stop shutter time" % shutter)
    base_index = SHUTTER_TIMES.index(base_shutter)
    base_value = iso * float(base_shutter) / (f_number * f_number)
    manual = thirds == 0

    c0 = c1 = 0.0
    if args.vignette:
        a, b = (float(v) for v in args.vignette.split(","))
        c0, c1 = -a, -b
    to_pixel = RESPONSES[args.response][1]
    encode = (to_pixel(np.linspace(0, 1, 65536)) * 255).astype(np.float32)  # linear radiance -> 8-bit level

    # The 35-mm equivalent focal length by the diagonal of the sensor.
    f_mm = f * args.sensor_width / W
    crop = math.hypot(36, 24) / math.hypot(args.sensor_width, args.sensor_width * H / W)
    f35 = f_mm * crop

    start = datetime.datetime.strptime(args.start_time, "%Y-%m-%d %H:%M:%S")
    shots, elapsed = [], 0.0
    for i in range(n):
        t = SHUTTER_TIMES[min(max(base_index - int(steps[i]), 0), len(SHUTTER_TIMES) - 1)]
        shots.append((t, start + datetime.timedelta(seconds=round(elapsed))))
        elapsed += args.interval + float(t)

    digits = max(4, len(str(n)))
    names = ["%s%0*d.jpg" % (args.prefix, digits, i + 1) for i in range(n)]
    os.makedirs(args.outdir, exist_ok=True)

    # The camera rays and vignetting of every pixel, the same in every picture.
    xs, ys = np.meshgrid(np.arange(W, dtype=np.float64), np.arange(H, dtype=np.float64))
    rays = camera_rays(xs.ravel(), ys.ravel(), W, H, f, args.k1).astype(np.float32)
    r2 = (((xs - W / 2) ** 2 + (ys - H / 2) ** 2) / (min(W, H) / 2) ** 2).ravel()
    attenuation = np.clip(1 + c0 * r2 + c1 * r2 * r2, 0, None).astype(np.float32)
    del xs, ys, r2

    def render(i):
        nominal, true = poses[i]
        R = rotation(*true)
        t, when = shots[i]
        value = iso * float(t) / (f_number * f_number)
        gain = np.float32(value / base_value)
        noise = np.random.default_rng([args.seed, i])  # its own stream: any thread order draws the same
        picture = np.empty((H * W, 3), dtype=np.uint8)
        outside = 0
        block = ROWS_PER_BLOCK * W
        for start_px in range(0, H * W, block):
            span = slice(start_px, min(H * W, start_px + block))
            radiance, out = world.sample(R.astype(np.float32) @ rays[:, span])
            outside += int(np.count_nonzero(out))
            radiance *= (attenuation[span] * gain)[:, None]
            np.clip(radiance, 0, 1, out=radiance)
            level = encode[(radiance * 65535 + 0.5).astype(np.uint16)]
            if args.noise > 0:
                level += noise.standard_normal(level.shape, dtype=np.float32) * np.float32(args.noise)
            picture[span] = np.clip(level + 0.5, 0, 255).astype(np.uint8)
        if outside and not args.allow_outside:
            raise RuntimeError("picture %d sees %d pixels past the world photo (a smaller --hfov, or "
                               "--allow-outside)" % (i + 1, outside))
        image = Image.fromarray(picture.reshape(H, W, 3))
        thumbnail = io.BytesIO()
        image.resize((THUMBNAIL_WIDTH, max(1, round(THUMBNAIL_WIDTH * H / W))), Image.BILINEAR).save(
            thumbnail, "JPEG", quality=85)
        exif = exif_block(args, W, H, f_mm, f35, t, f_number, iso, when, thumbnail.getvalue(), manual)
        image.save(os.path.join(args.outdir, names[i]), "JPEG", quality=args.quality, exif=exif)
        col, row = cells[i]
        return {
            "index": i + 1, "file": names[i], "grid": {"col": col, "row": row},
            "nominal_deg": dict(zip(("yaw", "pitch", "roll"), nominal)),
            "true_deg": dict(zip(("yaw", "pitch", "roll"), true)),
            "R_cam_to_world": R.tolist(), "quaternion_wxyz": quaternion(R),
            "exposure": {"time_s": float(t), "time_exif": "%d/%d" % (t.numerator, t.denominator),
                         "f_number": f_number, "iso": iso, "exposure_value": value,
                         "offset_stops": math.log2(value / base_value), "gain_linear": value / base_value},
            "datetime_original": when.strftime("%Y:%m:%d %H:%M:%S"),
            "outside_pixels": outside,
        }

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.threads)) as pool:
            pictures = list(pool.map(render, range(n)))
    except RuntimeError as e:
        raise SystemExit("render_shoot: %s" % e)

    with open(os.path.join(args.outdir, "images.txt"), "w") as fh:
        fh.write("\n".join(names) + "\n")
    stitcher_options = ["--nrows", str(args.rows), "--ncols", str(args.cols),
                        "--colfirst" if args.colfirst else "--rowfirst",
                        "--downward" if args.downward else "--upward",
                        "--rightward" if args.rightward else "--leftward"]
    truth = {
        "generator": {"name": "render_shoot.py", "argv": argv, "seed": args.seed},
        "conventions": {
            "frames": "world and camera: x right, y down, z forward; lon = atan2(x, z), lat = atan2(-y, hypot(x, z))",
            "rotation": "world = R_cam_to_world @ camera, R = Ry(yaw) Rx(pitch) Rz(roll); yaw > 0 looks right, "
                        "pitch > 0 up, roll > 0 turns camera x toward world +y",
            "pixels": "pixel (i, j) has its centre at (i, j); principal point (W/2, H/2)",
            "distortion": "real = ideal * (1 + k1 * |ideal / f|^2), offsets from the principal point",
            "vignetting": "linear radiance times 1 + c0 r^2 + c1 r^4, r = |pixel - (W/2, H/2)| / (min(W, H) / 2)",
            "exposure": "linear radiance times gain = EXIF exposure value / base exposure value, "
                        "exposure value = ISO * ExposureTime / FNumber^2",
            "world_mapping": "u = (lon - lon_min) / (lon_max - lon_min) * width, v = (lat_max - lat) / "
                             "(lat_max - lat_min) * height, (0, 0) the top-left corner of the first pixel",
            "response": args.response,
        },
        "world": world.describe(),
        "sampling": {"filter": "bilinear", "picture_px_per_rad": f, "upsampling_ratio": f / world.px_per_rad,
                     "prefilter_downsample": prefilter, "noise_sigma_8bit": args.noise},
        "camera": {"make": args.make, "model": args.model, "width": W, "height": H, "f_px": f, "hfov_deg": hfov,
                   "vfov_deg": vfov, "principal_point": [W / 2, H / 2], "k1": args.k1, "focal_length_mm": f_mm,
                   "focal_length_35mm": f35, "sensor_width_mm": args.sensor_width, "crop_factor": crop,
                   "jpeg_quality": args.quality},
        "vignetting": {"enabled": bool(args.vignette), "c0": c0, "c1": c1},
        "exposure": {"base": {"time_exif": "%d/%d" % (base_shutter.numerator, base_shutter.denominator),
                              "f_number": f_number, "iso": iso},
                     "random_stops": args.exposure_stops, "exif_exposure_mode": 1 if manual else 0},
        "grid": {"rows": args.rows, "cols": args.cols, "overlap": args.overlap, "pan_step_deg": pan_step,
                 "tilt_step_deg": tilt_step,
                 "order": {"major": "column-first" if args.colfirst else "row-first",
                           "downward": args.downward, "rightward": args.rightward},
                 "stitcher_options": stitcher_options},
        "head_model": {"pan_increment_deg": pan_step, "tilt_increment_deg": tilt_step,
                       "equator_row": (args.rows - 1) / 2, "camera_roll_deg": args.camera_roll,
                       "jitter_sigma_deg": {"pan": args.jitter_pan, "tilt": args.jitter_tilt,
                                            "roll": args.jitter_roll}},
        "pictures": pictures,
    }
    with open(os.path.join(args.outdir, "truth.json"), "w") as fh:
        json.dump(truth, fh, indent=1)
        fh.write("\n")
    ratio = f / world.px_per_rad
    print("%d pictures of %dx%d, hfov %.3f deg (f %.1f px), pan step %.3f deg, tilt step %.3f deg"
          % (n, W, H, hfov, f, pan_step, tilt_step))
    print("world %.1f px/rad: %s %.2fx; stitcher options: %s"
          % (world.px_per_rad, "upsampled" if ratio > 1 else "downsampled", max(ratio, 1 / ratio),
             " ".join(stitcher_options)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
