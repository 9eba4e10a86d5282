# The launcher's page files: served path and the file in ui_dir behind it. Each one is
# required, so a build without its page fails instead of shipping a blank window.
function(vesk_launcher_page_files out ui_dir)
  set(${out}
    index.html=${ui_dir}/index.html
    launcher.js=${ui_dir}/launcher.js
    launcher.css=${ui_dir}/launcher.css
    assets/anton.ttf=${ui_dir}/assets/anton.ttf
    assets/anton-OFL.txt=${ui_dir}/assets/anton-OFL.txt
    assets/expedition.webp=${ui_dir}/assets/expedition.webp
    PARENT_SCOPE)
endfunction()
