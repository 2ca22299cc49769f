// The two outside hosts that the page names in its texts. They are configuration of the
// program, not of the page: the update host must match the shell's update endpoint and
// the model host the download addresses of the built-in model manifest. The build can
// set them through the environment variables TAVRO_UPDATE_HOST and TAVRO_MODEL_HOST.

declare const __TAVRO_UPDATE_HOST__: string;
declare const __TAVRO_MODEL_HOST__: string;

export const UPDATE_HOST: string = __TAVRO_UPDATE_HOST__;
export const MODEL_HOST: string = __TAVRO_MODEL_HOST__;
